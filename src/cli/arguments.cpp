/*
 * Turns the argument list into one Invocation or a usage error. A first pass sorts every word into
 * flags, plain words and the words after `--`, and flags write their effect straight into the
 * shared Parsed state through a table of handlers. Only then is the command known, so rules that
 * tie flags and word counts to a command are checked afterwards. Help and version return before
 * those checks and before the service URL is parsed.
 */
#include "cli/arguments.hpp"

#include <array>
#include <charconv>
#include <string_view>

#include "cli/texts.hpp"

namespace skiff::cli {
namespace {

// Which commands a flag belongs to.
enum class Scope { anyCommand, backupOnly };

// The invocation being filled, the words that are not flags, and what the flags say beyond it.
struct Parsed {
  Invocation inv;
  // The command itself is the first of these, so counts checked against it include it.
  std::vector<std::string> words;
  std::vector<std::string> afterDashes;
  // Set by `--` even when nothing follows it, which lets other commands refuse a bare `--`.
  bool dashes = false;
  bool help = false;
  bool version = false;
  std::optional<std::string> url;
  // Tells the preset "default" apart from a "default" the user typed.
  bool profileGiven = false;
  std::vector<std::string_view> backupFlags;  // for the check against the command
};

// One row of the flag table; `apply` gets an empty value when the flag takes none.
struct Flag {
  std::string_view name;
  std::string_view shortName;
  bool takesValue;
  Scope scope;
  Result<void> (*apply)(Parsed&, std::string_view value);
};

const std::array<Flag, 11> flags{{
    {"--help", "-h", false, Scope::anyCommand, [](Parsed& p, std::string_view) -> Result<void> {
       p.help = true;
       return {};
     }},
    {"--version", "", false, Scope::anyCommand, [](Parsed& p, std::string_view) -> Result<void> {
       p.version = true;
       return {};
     }},
    {"--json", "", false, Scope::anyCommand, [](Parsed& p, std::string_view) -> Result<void> {
       p.inv.json = true;
       return {};
     }},
    {"--url", "", true, Scope::anyCommand, [](Parsed& p, std::string_view v) -> Result<void> {
       p.url = std::string(v);
       return {};
     }},
    {"--timeout", "", true, Scope::anyCommand, [](Parsed& p, std::string_view v) -> Result<void> {
       long seconds = 0;
       auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
       // The end check refuses trailing text: "30s" parses as 30 but stops at the "s". Zero is
       // refused here, while --retry-for accepts it.
       if (ec != std::errc() || end != v.data() + v.size() || seconds <= 0 || seconds > 86400)
         return fail(texts::badTimeout(v));
       p.inv.timeout = std::chrono::seconds(seconds);
       return {};
     }},
    {"--profile", "-p", true, Scope::backupOnly, [](Parsed& p, std::string_view v) -> Result<void> {
       // The first --profile replaces the preset "default"; later ones add to the list, so `-p a
       // -p b` gives a and b.
       if (!p.profileGiven) p.inv.profiles.clear();
       p.profileGiven = true;
       p.inv.profiles.emplace_back(v);
       return {};
     }},
    {"--ephemeral", "-e", false, Scope::backupOnly, [](Parsed& p, std::string_view) -> Result<void> {
       p.inv.ephemeral = true;
       return {};
     }},
    {"--env", "", true, Scope::backupOnly, [](Parsed& p, std::string_view v) -> Result<void> {
       auto eq = v.find('=');
       // Splits at the first "=", so "A=b=c" sets A to "b=c" and "A=" sets it to empty; a missing
       // name is refused.
       if (eq == std::string_view::npos || eq == 0) return fail(texts::badEnv(v));
       p.inv.environment.emplace_back(std::string(v.substr(0, eq)), std::string(v.substr(eq + 1)));
       return {};
     }},
    {"--print-files", "", false, Scope::backupOnly, [](Parsed& p, std::string_view) -> Result<void> {
       // Leaves an earlier --print0 in force, so the two flags give NUL endings in either order.
       if (p.inv.printFiles == Invocation::FileList::none) p.inv.printFiles = Invocation::FileList::lines;
       return {};
     }},
    // Names may hold line feeds; NUL never appears in one.
    {"--print0", "-0", false, Scope::backupOnly, [](Parsed& p, std::string_view) -> Result<void> {
       p.inv.printFiles = Invocation::FileList::nulls;
       return {};
     }},
    {"--retry-for", "", true, Scope::backupOnly, [](Parsed& p, std::string_view v) -> Result<void> {
       long seconds = 0;
       auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
       if (v.empty() || ec != std::errc() || end != v.data() + v.size() || seconds < 0 || seconds > 86400)
         return fail(texts::badRetryFor(v));
       p.inv.retryFor = std::chrono::seconds(seconds);
       return {};
     }},
}};

const Flag* findFlag(std::string_view word) {
  for (auto& f : flags)
    if (word == f.name || (!f.shortName.empty() && word == f.shortName)) return &f;
  return nullptr;
}

// Stops at the first bad flag, so a usage error in the flags comes before any help or version
// request.
Result<void> readWords(const std::vector<std::string>& args, Parsed& parsed) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (parsed.dashes) {
      parsed.afterDashes.emplace_back(word);
      continue;
    }
    if (word == "--") {
      parsed.dashes = true;
      continue;
    }
    // A lone "-" and an empty argument count as plain words, not flags.
    if (word.size() < 2 || word[0] != '-') {
      parsed.words.emplace_back(word);
      continue;
    }
    std::string_view name = word;
    std::optional<std::string_view> value;
    // Only long flags take the "=" form: `--env=A=b` splits into "--env" and "A=b", while "-p=x"
    // is looked up whole and refused.
    if (auto eq = word.find('='); word.starts_with("--") && eq != std::string_view::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
    }
    const Flag* flag = findFlag(name);
    if (!flag) return fail(texts::unknownFlag(name));
    if (flag->takesValue && !value) {
      if (i + 1 == args.size()) return fail(texts::flagNeedsValue(name));
      // The next argument is taken whatever it looks like, even "--" or another flag.
      value = args[++i];
    } else if (!flag->takesValue && value) {
      return fail(texts::unknownFlag(word));
    }
    // Keeps the table's long name, so an error about `-p` names --profile; the view stays valid
    // because the table is static.
    if (flag->scope == Scope::backupOnly) parsed.backupFlags.push_back(flag->name);
    if (auto applied = flag->apply(parsed, value.value_or("")); !applied) return applied;
  }
  return {};
}

// `count` includes the command; with 2 expected, `status a b` fails naming "b".
Result<void> expectWords(const Parsed& parsed, std::size_t count, const char* missing) {
  if (parsed.words.size() < count) return fail(missing);
  if (parsed.words.size() > count) return fail(texts::tooManyArguments(parsed.words[count]));
  return {};
}

}  // namespace

Result<Invocation> parseArguments(const std::vector<std::string>& args,
                                  const std::optional<std::string>& urlFromEnvironment) {
  Parsed parsed;
  parsed.inv.profiles = {"default"};
  if (auto read = readWords(args, parsed); !read) return read.failure();
  Invocation& inv = parsed.inv;

  std::string command = parsed.words.empty() ? "" : parsed.words.front();
  // Comes before the command checks so that `backup --help` works without a name; --help also wins
  // over --version.
  if (parsed.help || command == "help" || (command.empty() && !parsed.version)) {
    inv.action = Action::help;
    if (command == "help") inv.helpTopic = parsed.words.size() > 1 ? parsed.words[1] : "";
    else inv.helpTopic = command;
    return inv;
  }
  if (parsed.version) {
    inv.action = Action::version;
    return inv;
  }

  if (command == "backup") inv.action = Action::backup;
  else if (command == "status") inv.action = Action::status;
  else if (command == "list") inv.action = Action::list;
  else if (command == "cancel") inv.action = Action::cancel;
  else return fail(texts::unknownCommand(command));

  if (inv.action != Action::backup) {
    if (!parsed.backupFlags.empty()) return fail(texts::flagNotForCommand(parsed.backupFlags.front()));
    if (parsed.dashes) return fail(texts::tooManyArguments("--"));
  }
  switch (inv.action) {
    case Action::backup:
      if (auto ok = expectWords(parsed, 2, texts::missingName); !ok) return ok.failure();
      inv.name = parsed.words[1];
      if (inv.name.empty()) return fail(texts::missingName);
      // The command to run must follow `--`; in `backup web dump` the third word already failed as
      // one too many.
      if (parsed.afterDashes.empty()) return fail(texts::missingCommand);
      inv.command = parsed.afterDashes;
      if (inv.json && inv.printFiles != Invocation::FileList::none) return fail(texts::printFilesWithJson);
      break;
    case Action::status:
    case Action::cancel:
      if (auto ok = expectWords(parsed, 2, texts::missingId); !ok) return ok.failure();
      inv.id = parsed.words[1];
      if (inv.id.empty()) return fail(texts::missingId);
      break;
    default:
      // Only list gets here, since help and version have returned; its one word is the command, so
      // the empty text is never shown.
      if (auto ok = expectWords(parsed, 1, ""); !ok) return ok.failure();
      break;
  }

  // --url wins over SKIFF_URL, which wins over the default; an empty SKIFF_URL counts as unset.
  std::string url(defaultServiceUrl);
  // An empty --url is not treated as unset: it goes to the URL parser as given.
  if (parsed.url) url = *parsed.url;
  else if (urlFromEnvironment && !urlFromEnvironment->empty()) url = *urlFromEnvironment;
  auto service = parseServiceUrl(url);
  if (!service) return service.failure();
  inv.service = std::move(service.value());
  return inv;
}

}  // namespace skiff::cli
