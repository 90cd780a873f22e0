/*
 * Turns a JSON body into a JobRequest without building a tree first. The parser calls Decoder for
 * keys, values and brackets; mode_ says what may come next and field_ which member it belongs to,
 * and the handlers store straight into the caller's JobRequest before moving mode_ on. Values
 * under unknown keys are swallowed at whatever depth. A value of the wrong kind stops the parser
 * and leaves a text in typeError, which decodeJobRequestInto prefers over the parser's own error.
 * Last comes the check that nothing follows the value.
 */
#include "jobs/job_request.hpp"

#include <array>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>

#include "base/http_api.hpp"
#include "base/wire_texts.hpp"

namespace skiff::jobs {
namespace {

enum class Field { none, Name, Ephemeral, Profiles, Command, Environment };

constexpr std::array<std::pair<std::string_view, Field>, 5> fieldNames{{
    {api::field::name, Field::Name},
    {api::field::ephemeral, Field::Ephemeral},
    {api::field::profiles, Field::Profiles},
    {api::field::command, Field::Command},
    {api::field::environment, Field::Environment},
}};

// Simple case folding as far as it can make a key equal one of the field names, which
// are ASCII: ASCII letters, plus the two non-ASCII letters whose simple fold is ASCII
// (U+017F long s -> s, U+212A Kelvin sign -> k). Any other non-ASCII byte is kept as is,
// so it can never match.
std::string fold(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char c = key[i];
    if (c >= 'A' && c <= 'Z') {
      out += char(c - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      // The letter takes two bytes; the loop's own ++i steps over the other one.
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += char(c);
    }
  }
  return out;
}

// The exact pass over all names comes first, so folding is only paid for when that fails. The
// second pass folds both sides: "NAME" and "Name" both become "name". A key that matches nothing
// gives none, and its value is skipped.
Field fieldOf(std::string_view key) {
  for (auto& [name, field] : fieldNames)
    if (key == name) return field;
  std::string folded = fold(key);
  for (auto& [name, field] : fieldNames)
    if (folded == fold(name)) return field;
  return Field::none;
}

std::string_view nameOf(Field f) {
  for (auto& [name, field] : fieldNames)
    if (field == f) return name;
  return "";
}

// Receives the parser's events in document order, which the rules for repeated keys
// (the later wins, "Environment" merges) need; a parsed object would have lost them.
class Decoder {
 public:
  // -1 converts to the largest size_t, so these four limits never make the parser refuse a body.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  explicit Decoder(JobRequest& job) : job_(job) {}

  std::optional<std::string> typeError;  // set when a value had the wrong JSON type

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code& ec) {
    switch (mode_) {
      case Mode::top:
        mode_ = Mode::object;
        return true;
      case Mode::value:
        if (field_ == Field::Environment) {
          mode_ = Mode::env;  // merges into what an earlier "Environment" left
          return true;
        }
        if (field_ == Field::none) return startSkip();
        return wrongType(ec, wire::jsonObject);
      case Mode::skipping:
        ++skipDepth_;
        return true;
      default:
        return wrongType(ec, wire::jsonObject);
    }
  }

  bool on_object_end(std::size_t, boost::system::error_code&) {
    if (mode_ == Mode::skipping) return endSkip();
    // Skipping is handled above, so what closes here is either the "Environment" table, with more
    // keys of the job possibly to follow, or the job's own object.
    mode_ = mode_ == Mode::env ? Mode::object : Mode::done;
    return true;
  }

  bool on_array_begin(boost::system::error_code& ec) {
    switch (mode_) {
      case Mode::value:
        if (field_ == Field::Profiles || field_ == Field::Command) {
          list().clear();  // a repeated key: the later array wins
          mode_ = Mode::list;
          return true;
        }
        if (field_ == Field::none) return startSkip();
        return wrongType(ec, wire::jsonArray);
      case Mode::skipping:
        ++skipDepth_;
        return true;
      default:
        return wrongType(ec, wire::jsonArray);
    }
  }

  bool on_array_end(std::size_t, boost::system::error_code&) {
    if (mode_ == Mode::skipping) return endSkip();
    mode_ = Mode::object;
    return true;
  }

  // A key may arrive in pieces: the parts gather in text_ and on_key brings the last one. Skipped
  // text is not kept, so text_ is still empty when skipping ends.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (mode_ != Mode::skipping) text_.append(s.data(), s.size());
    return true;
  }

  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (mode_ == Mode::skipping) return true;
    text_.append(s.data(), s.size());
    if (mode_ == Mode::object) {
      field_ = fieldOf(text_);
      mode_ = Mode::value;
    } else {  // a key of "Environment"
      envKey_ = std::move(text_);
      mode_ = Mode::envValue;
    }
    // Keys and strings share text_, and a moved-from string has no promised content, so it is
    // emptied before the next piece comes.
    text_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (mode_ != Mode::skipping) text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (mode_ == Mode::skipping) return true;
    text_.append(s.data(), s.size());
    std::string value = std::move(text_);
    text_.clear();
    switch (mode_) {
      case Mode::value:
        // Text fits "Name", or an unknown key, where it is dropped; the other known fields refuse
        // it.
        if (field_ == Field::Name) {
          job_.name = std::move(value);
        } else if (field_ != Field::none) {
          return wrongType(ec, wire::jsonString);
        }
        mode_ = Mode::object;
        return true;
      case Mode::list:
        list().push_back(std::move(value));
        return true;
      case Mode::envValue:
        job_.environment[envKey_] = std::move(value);
        mode_ = Mode::env;
        return true;
      default:
        return wrongType(ec, wire::jsonString);
    }
  }

  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code& ec) { return scalar(ec, wire::jsonNumber); }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code& ec) {
    return scalar(ec, wire::jsonNumber);
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code& ec) { return scalar(ec, wire::jsonNumber); }

  bool on_bool(bool b, boost::system::error_code& ec) {
    if (mode_ == Mode::value && field_ == Field::Ephemeral) {
      job_.ephemeral = b;
      mode_ = Mode::object;
      return true;
    }
    return scalar(ec, wire::jsonBoolean);
  }

  // null counts as absent: a text or truth value stays, a list or table empties, and an
  // element of a list or table gets the empty text.
  bool on_null(boost::system::error_code&) {
    switch (mode_) {
      case Mode::top:
        // A body of just null is accepted and leaves the job's fields as they were.
        mode_ = Mode::done;
        return true;
      case Mode::value:
        if (field_ == Field::Profiles || field_ == Field::Command) list().clear();
        if (field_ == Field::Environment) job_.environment.clear();
        mode_ = Mode::object;
        return true;
      case Mode::list:
        list().emplace_back();
        return true;
      case Mode::envValue:
        job_.environment[envKey_].clear();
        mode_ = Mode::env;
        return true;
      default:
        return true;  // skipping
    }
  }

  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // value and envValue wait for what belongs to the key just read, object and env for the next key
  // or the closing brace, list for an element or the closing bracket. done follows the outermost
  // value.
  enum class Mode { top, object, value, skipping, list, env, envValue, done };

  // Valid only while field_ is Profiles or Command: with any other field the text would land in
  // command.
  std::vector<std::string>& list() { return field_ == Field::Profiles ? job_.profileEdits : job_.command; }

  // skipDepth_ counts the open brackets of the skipped value. For {"x": {"a": [1]}} with x unknown
  // it goes 1, 2, 1, 0, and at 0 the next key is one of the job's again.
  bool startSkip() {
    mode_ = Mode::skipping;
    skipDepth_ = 1;
    return true;
  }
  bool endSkip() {
    if (--skipDepth_ == 0) mode_ = Mode::object;
    return true;
  }

  // A number or truth value: fits only where the mode allows it.
  bool scalar(boost::system::error_code& ec, std::string_view type) {
    if (mode_ == Mode::skipping) return true;
    if (mode_ == Mode::value && field_ == Field::none) {
      mode_ = Mode::object;
      return true;
    }
    return wrongType(ec, type);
  }

  // Picks the text from mode_ and field_, so callers must not change either beforehand. Setting ec
  // and returning false makes write_some end at this event.
  bool wrongType(boost::system::error_code& ec, std::string_view got) {
    std::string_view want;
    switch (mode_) {
      case Mode::top:
        typeError = wire::jobNotAnObject(got);
        break;
      case Mode::list:
        typeError = wire::elementNotAString(nameOf(field_), got);
        break;
      case Mode::envValue:
        typeError = wire::environmentValueNotAString(envKey_, got);
        break;
      default:
        switch (field_) {
          case Field::Name: want = wire::wantString; break;
          case Field::Ephemeral: want = wire::wantTrueOrFalse; break;
          case Field::Environment: want = wire::wantStringObject; break;
          default: want = wire::wantStringArray; break;
        }
        typeError = wire::fieldWrongKind(nameOf(field_), got, want);
    }
    ec = boost::json::error::syntax;  // stops the parser; the text above is what counts
    return false;
  }

  JobRequest& job_;
  Mode mode_ = Mode::top;
  Field field_ = Field::none;
  int skipDepth_ = 0;
  std::string text_;
  std::string envKey_;
};

}  // namespace

Result<JobRequest> decodeJobRequest(std::string_view body) {
  JobRequest job;
  if (auto decoded = decodeJobRequestInto(body, job); !decoded) return decoded.failure();
  return job;
}

// Fields are written as they are read, so a failure can leave job partly changed; decodeJobRequest
// drops its own job in that case.
Result<void> decodeJobRequestInto(std::string_view body, JobRequest& job) {
  boost::json::basic_parser<Decoder> parser(boost::json::parse_options{}, job);
  boost::system::error_code ec;
  // false says that no more input will come, so a body cut off midway, or an empty one, is an
  // error rather than a pause. used is the number of bytes consumed.
  std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  // Looked at before ec, because wrongType sets ec too, to a syntax error that would hide the real
  // reason.
  if (parser.handler().typeError) return fail(*parser.handler().typeError);
  if (ec) return fail(wire::atOffset(ec.message(), used));
  // The parser stops after one value; the body must hold nothing else.
  std::size_t rest = body.find_first_not_of(" \t\r\n", used);
  // For the body {} x, rest is 3, the offset of the x.
  if (rest != std::string_view::npos) {
    ec = boost::json::error::extra_data;
    return fail(wire::atOffset(ec.message(), rest));
  }
  return {};
}

}  // namespace skiff::jobs
