#include "logging/local_time.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace skiff::logging::detail {

namespace {

// localtime_r takes glibc's time-zone lock and walks the zone rules; busy lines share a
// second, so each thread keeps the text of the last second it formatted. The zone's
// globals are part of the key so that a TZ change followed by tzset() is seen at once.
struct TimeCache {
  std::time_t second = 0;
  long zone = 0;
  int daylight = 0;
  const char* names[2] = {nullptr, nullptr};
  char text[kLocalTimeMax];
  int length = -1;

  bool matches(std::time_t s) const {
    return length >= 0 && second == s && zone == ::timezone && daylight == ::daylight &&
           names[0] == ::tzname[0] && names[1] == ::tzname[1];
  }
};

int format(std::time_t s, char* buf, std::size_t size) {
  std::tm tm{};
  if (!localtime_r(&s, &tm)) return std::snprintf(buf, size, "%lld", static_cast<long long>(s));
  int n = std::snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long offset = tm.tm_gmtoff;
  if (offset == 0) return n + std::snprintf(buf + n, size - n, "Z");
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return n + std::snprintf(buf + n, size - n, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
}

}  // namespace

char* writeLocalTime(char* out, std::chrono::system_clock::time_point t) {
  thread_local TimeCache cache;
  std::time_t s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (!cache.matches(s)) {
    int n = format(s, cache.text, sizeof cache.text);
    cache.length = n < 0 ? 0 : (n >= static_cast<int>(sizeof cache.text) ? sizeof cache.text - 1 : n);
    cache.second = s;
    cache.zone = ::timezone;
    cache.daylight = ::daylight;
    cache.names[0] = ::tzname[0];
    cache.names[1] = ::tzname[1];
  }
  std::memcpy(out, cache.text, cache.length);
  return out + cache.length;
}

}  // namespace skiff::logging::detail
