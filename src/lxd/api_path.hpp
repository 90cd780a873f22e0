#pragma once
// The targets of requests to the daemon, "/1.0/<segment>/...?<query>": every name that goes
// into a segment or a query value is percent-encoded, so that a container called "a/b" stays
// one segment and a path holding "&" stays one value.

#include <initializer_list>
#include <string>
#include <string_view>

namespace skiff::lxd {

// Percent-encodes a text for one path segment or query value.
std::string encodeComponent(std::string_view text);
// One "<key>=<value>" of a query, the value encoded.
std::string queryPair(std::string_view key, std::string_view value);

class ApiPath {
 public:
  // "/1.0", then each segment encoded ({"containers", name, "exec"}).
  explicit ApiPath(std::initializer_list<std::string_view> segments = {});

  // A path of our own words after the segments ("/wait"), as it is.
  ApiPath& then(std::string_view path);
  // Adds queryPair(key, value) to the query; what is added goes in the order given.
  ApiPath& with(std::string_view key, std::string_view value);
  // Adds query text that is encoded already (the query the daemon gave for an operation), as
  // it is; nothing when empty.
  ApiPath& withEncoded(std::string_view query);

  std::string target() const;

 private:
  std::string path_;
  std::string query_;
};

// The target of a request about an operation: "/1.0/operations/<id><path>?<params>", with the
// query the daemon gave for the operation after `params` (encoded already: queryPair).
std::string operationTarget(const std::string& id, const std::string& query, std::string_view path,
                            std::string_view params);

}  // namespace skiff::lxd
