// SPDX-License-Identifier: GPL-3.0-or-later
// lanvanectl: the saved network configurations of the current directory, from a shell. Works
// through the same catalogue and actions as the window; titles are converted between the
// catalogue's code page 936 and the terminal's encoding (LC_CTYPE).
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalogue/Actions.h"
#include "catalogue/Catalogue.h"
#include "catalogue/Status.h"
#include "catalogue/Trial.h"
#include "catalogue/Where.h"
#include "netsh/TrialWords.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/IniDocument.h"
#include "platform/IniFiles.h"
#include "platform/Modules.h"
#include "platform/SysUtils.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;
constexpr int kNoneInEffect = 3;

// The help gives the longest trial in words.
static_assert(TrialSwitch::kMaxSeconds == 3600, "the help below says \"1 to 3600\"");
constexpr std::string_view kHelp =
    "Usage: lanvanectl COMMAND [ARGUMENT]\n"
    "Works on the network configurations saved in config/ under the current directory.\n"
    "\n"
    "  list           one line per configuration, in the window's order:\n"
    "                 number, title and dump file, separated by tabs\n"
    "  capture TITLE  saves the current network configuration as TITLE, prints its number\n"
    "  apply N        switches the network to configuration N\n"
    "  apply TITLE    switches to the one configuration titled TITLE (exactly);\n"
    "                 an argument of digits (after an optional \"-\") is a number\n"
    "  apply --try SECONDS N|TITLE\n"
    "                 switches to the configuration, then asks on the terminal to keep\n"
    "                 it: without \"yes\" within SECONDS (1 to 3600), or when the\n"
    "                 terminal goes away, the configuration in place before comes back\n"
    "  show N         prints the dump of configuration N\n"
    "  delete N       removes configuration N and its dump\n"
    "  status         the configurations in effect now (applying them would change\n"
    "                 nothing): number and title, separated by a tab\n"
    "  diff N         what applying configuration N would change, interface by\n"
    "                 interface: \"-\" what goes, \"+\" what comes\n"
    "  where          the configurations of the network the machine is on now, best\n"
    "                 first: number and title, separated by a tab, each followed by\n"
    "                 its evidence on indented lines\n"
    "  auto N [on|off]\n"
    "                 turns the automatic switch to configuration N on or off; alone,\n"
    "                 prints whether it is on\n"
    "  --help         prints this text\n"
    "\n"
    "The argument is taken literally, even when it starts with \"-\".\n"
    "Exit status: 0 success, 1 failure (for apply --try: also not kept), 2 wrong usage,\n"
    "3 (status) none in effect, (where) none of this network.\n";

// A failure already worded for the terminal.
struct Failure {
  int status;
  std::string message;
};

[[noreturn]] void fail(int status, std::string message) {
  throw Failure{status, message};
}

// Calls f(codePoint, bytes) for each UTF-8 character of valid UTF-8 text.
template <typename F>
void forEachCharacter(std::string_view utf8, F&& f) {
  size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, utf8.size() - i);
    char32_t codePoint = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (size_t k = 1; k < length; ++k) {
      codePoint = (codePoint << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    f(codePoint, utf8.substr(i, length));
    i += length;
  }
}

bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Characters a title must not print as they are: controls, and those that reorder or break the
// text around them (bidirectional formatting, line and paragraph separators), which could dress a
// row up as another; and the backslash that starts an escape.
bool needsEscape(char32_t c) {
  return isControl(c) || c == '\\' || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The escape that shows such a character, as "ls -b" writes it: \t, \n and the like, "\\",
// else the octal of each byte ("\342\200\256" for U+202E).
std::string escaped(char32_t c, std::string_view bytes) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  std::string text;
  for (const unsigned char byte : bytes) {
    char octal[5];
    std::snprintf(octal, sizeof octal, "\\%03o", byte);
    text += octal;
  }
  return text;
}

// Converts between code page 936 and the terminal's encoding.
class Terminal {
 public:
  Terminal() : codeset_(nl_langinfo(CODESET)) {
    utf8_ = codeset_ == "UTF-8";
    // Whether the terminal's encoding writes printable ASCII as it is (every one it runs in does,
    // but that is checked, not assumed).
    std::string ascii;
    for (char c = 0x20; c < 0x7F; ++c) ascii += c;
    asciiAsIs_ = showUtf8(ascii) == ascii;
  }

  const std::string& codeset() const { return codeset_; }

  // `cp936` as the terminal can show it on one line: control, bidirectional-formatting and
  // separator characters (and the backslash) escaped as "ls -b" does, characters the terminal's
  // encoding lacks as "?".
  std::string show(std::string_view cp936) const { return showUtf8(codepage::toUtf8(cp936)); }

  // show(cp936) appended to `out`. Titles and file names are nearly always printable ASCII and
  // two-byte characters: the ASCII goes as it is and each two-byte character as it was shown the
  // first time it was met. Any other text is shown whole.
  void appendShown(std::string_view cp936, std::string& out) const {
    const size_t mark = out.size();
    if (asciiAsIs_ && appendPlain(cp936, out)) return;
    out.resize(mark);
    out += show(cp936);
  }

  // A message as the terminal can show it: valid UTF-8 (paths, our own words, a UTF-8 terminal's
  // arguments) is taken as UTF-8, anything else as code page 936.
  std::string message(std::string_view text) const {
    return codepage::fromUtf8(text) ? showUtf8(text) : show(text);
  }

  // The terminal's text as code page 936 bytes; nullopt when it is not valid in the terminal's
  // encoding.
  std::optional<std::string> read(std::string_view text) const {
    if (utf8_) return codepage::fromUtf8(text);
    std::optional<std::string> utf8 = Converter("UTF-8", codeset_.c_str()).convert(text);
    if (!utf8) return std::nullopt;
    return codepage::fromUtf8(*utf8);
  }

  // True when the code page 936 text holds a control character.
  static bool hasControl(std::string_view cp936) {
    bool found = false;
    forEachCharacter(codepage::toUtf8(cp936),
                     [&](char32_t c, std::string_view) { found = found || isControl(c); });
    return found;
  }

 private:
  class Converter {
   public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
      if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // The whole input converted, or nullopt when any of it cannot be.
    std::optional<std::string> convert(std::string_view input) {
      if (cd_ == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
      std::string output(input.size() * 4 + 16, '\0');
      char* in = const_cast<char*>(input.data());
      size_t inLeft = input.size();
      char* out = output.data();
      size_t outLeft = output.size();
      if (iconv(cd_, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) || inLeft != 0 ||
          iconv(cd_, nullptr, nullptr, &out, &outLeft) == static_cast<size_t>(-1)) {
        return std::nullopt;
      }
      output.resize(output.size() - outLeft);
      return output;
    }

   private:
    iconv_t cd_;
  };

  // One two-byte character as the terminal shows it, found once the long way.
  struct Pair {
    enum : uint8_t { Unknown, Alone, InContext } state = Unknown;  // InContext: shown whole only
    uint8_t size = 0;
    char bytes[6];
  };

  static bool printableAscii(unsigned char byte) {
    return byte >= 0x20 && byte < 0x7F && byte != '\\';
  }

  // Appends show(cp936) when the text is printable ASCII and two-byte characters that decode on
  // their own, which a decoder reads the same inside any text; false (with `out` partly written)
  // for anything else.
  bool appendPlain(std::string_view cp936, std::string& out) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(cp936.data());
    const size_t size = cp936.size();
    for (size_t i = 0; i < size;) {
      const size_t run = i;
      while (i < size && printableAscii(bytes[i])) ++i;
      out.append(cp936.data() + run, i - run);
      if (i == size) break;
      if (bytes[i] < 0x81 || bytes[i] == 0xFF || i + 1 == size) return false;
      const unsigned char trail = bytes[i + 1];
      if (trail < 0x40 || trail == 0x7F || trail == 0xFF) return false;
      const Pair& pair = shownPair(bytes[i], trail);
      if (pair.state != Pair::Alone) return false;
      out.append(pair.bytes, pair.size);
      i += 2;
    }
    return true;
  }

  // Lead bytes 0x81-0xFE, trail bytes 0x40-0xFE; a row of the table is made when its lead byte is
  // first met.
  const Pair& shownPair(unsigned char lead, unsigned char trail) const {
    std::unique_ptr<Pair[]>& row = pairs_[lead - 0x81];
    if (!row) row = std::make_unique<Pair[]>(0xFF - 0x40);
    Pair& pair = row[trail - 0x40];
    if (pair.state == Pair::Unknown) {
      const char both[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      const std::string utf8 = codepage::toUtf8(std::string_view(both, 2));
      size_t characters = 0;
      bool replaced = false;
      forEachCharacter(utf8, [&](char32_t c, std::string_view) {
        ++characters;
        replaced = replaced || c == 0xFFFD;
      });
      const std::string shown = showUtf8(utf8);
      pair.state = Pair::InContext;
      if (characters == 1 && !replaced && shown.size() <= sizeof pair.bytes) {
        pair.state = Pair::Alone;
        pair.size = static_cast<uint8_t>(shown.size());
        std::memcpy(pair.bytes, shown.data(), shown.size());
      }
    }
    return pair;
  }

  std::string showUtf8(std::string_view utf8) const {
    std::string clean;
    forEachCharacter(utf8, [&](char32_t c, std::string_view bytes) {
      if (needsEscape(c)) {
        clean += escaped(c, bytes);
      } else {
        clean += bytes;
      }
    });
    if (utf8_) return clean;
    std::string shown;
    // Opened once, and each character converted once: a listing shows many titles.
    if (!toTerminal_) toTerminal_ = std::make_unique<Converter>(codeset_.c_str(), "UTF-8");
    forEachCharacter(clean, [&](char32_t c, std::string_view bytes) {
      if (c < 0x80 && asciiAsIs_) {
        shown += bytes;
        return;
      }
      auto [known, added] = shownCharacters_.try_emplace(c);
      if (added) known->second = toTerminal_->convert(bytes).value_or("?");
      shown += known->second;
    });
    return shown;
  }

  std::string codeset_;
  bool utf8_ = false;
  bool asciiAsIs_ = false;
  mutable std::unique_ptr<Converter> toTerminal_;
  mutable std::unordered_map<char32_t, std::string> shownCharacters_;  // as the terminal shows them
  mutable std::array<std::unique_ptr<Pair[]>, 0xFF - 0x81> pairs_;     // by lead byte
};

// Writes bytes to `stream`; a failed write is reported when the program ends.
void put(FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

// Every configuration of the catalogue, in file order; a bad key fails with the file's path.
std::vector<std::unique_ptr<_NetConfig>> loadAll(const TIniFile& iniFile) {
  std::vector<std::unique_ptr<_NetConfig>> configs;
  try {
    LoadCatalogue(
        iniFile, [&](std::unique_ptr<_NetConfig> config) { configs.push_back(std::move(config)); });
  } catch (const EConvertError& e) {
    throw Exception(iniFile.FileName() + ": " + e.what());
  }
  return configs;
}

// The configuration argument, in the one form the catalogue writes numbers: "0", or digits
// without a leading zero after an optional minus sign ("-0", "007" and "+1" are not numbers); a
// usage failure otherwise.
int parseNumber(std::string_view text) {
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      IntToStr(number) != text) {
    fail(kUsage, "'" + std::string(text) + "' is not a configuration number");
  }
  return number;
}

// The first configuration filed under `number`, or a failure naming the catalogue; its title is
// left empty unless `withTitle`.
_NetConfig findConfig(const TIniFile& iniFile, int number, bool withTitle = true) {
  std::optional<_NetConfig> config;
  try {
    config = FindConfig(iniFile, number, withTitle);
  } catch (const EConvertError& e) {
    throw Exception(iniFile.FileName() + ": " + e.what());
  }
  if (!config) fail(kFailure, "no configuration " + IntToStr(number) + " in " + iniFile.FileName());
  return std::move(*config);
}

void listCommand(const TIniFile& iniFile, const Terminal& terminal) {
  // Views into one snapshot of the catalogue, sorted on collation keys made once per title and
  // kept in one buffer: a catalogue of 100,000 configurations makes no record of its own.
  struct Row {
    ConfigView config;
    uint32_t keyStart;
    uint32_t keyLength;
  };
  // What the sort moves: the key's first 16 bytes, big-endian, which settle most comparisons
  // without leaving this array, and the row.
  struct Sorted {
    uint64_t prefix[2];
    uint32_t row;
  };
  const std::shared_ptr<const IniDocument> catalogue = iniFile.Snapshot();
  size_t count = 0;
  catalogue->forEachKey("CONFFILELIST", [&count](std::string_view) { ++count; });
  files::LargeVector<Row> rows;
  rows.reserve(count);
  files::LargeVector<Sorted> order;
  order.reserve(count);
  files::LargeString keys;
  keys.reserve(count * 32);  // about the length of a title's key
  const modules::Collation& collation = modules::Collation::load();
  try {
    WalkCatalogue(*catalogue, [&](const ConfigView& config) {
      const size_t start = keys.size();
      collation.appendCaptionSortKeyCp936(config.title, keys);
      Sorted item{{0, 0}, static_cast<uint32_t>(rows.size())};
      for (size_t i = 0; i < 16; ++i) {
        const uint64_t byte = start + i < keys.size() ? static_cast<uint8_t>(keys[start + i]) : 0;
        item.prefix[i / 8] = item.prefix[i / 8] << 8 | byte;
      }
      order.push_back(item);
      rows.push_back(
          {config, static_cast<uint32_t>(start), static_cast<uint32_t>(keys.size() - start)});
    });
  } catch (const EConvertError& e) {
    throw Exception(iniFile.FileName() + ": " + e.what());
  }
  // Sorted on the keys, filed order breaking ties as a stable sort would keep them. Prefixes keep
  // the keys' order: past the end of a key shorter than 16 bytes its prefix has zeros, which sort
  // before any byte of the other key, of which it is then the start (and sorts first), or equal
  // it; equal prefixes leave it to the whole keys.
  const std::string_view allKeys(keys);
  std::sort(order.begin(), order.end(), [&](const Sorted& a, const Sorted& b) {
    if (a.prefix[0] != b.prefix[0]) return a.prefix[0] < b.prefix[0];
    if (a.prefix[1] != b.prefix[1]) return a.prefix[1] < b.prefix[1];
    const Row& x = rows[a.row];
    const Row& y = rows[b.row];
    const int c =
        allKeys.substr(x.keyStart, x.keyLength).compare(allKeys.substr(y.keyStart, y.keyLength));
    return c != 0 ? c < 0 : a.row < b.row;
  });
  std::string out;
  for (size_t k = 0; k < order.size(); ++k) {
    // In caption order the rows, and the titles and file names they point into, lie scattered
    // over megabytes: ask for those a few places ahead while this one is written.
    if (k + 16 < order.size()) __builtin_prefetch(&rows[order[k + 16].row]);
    if (k + 8 < order.size()) {
      const Row& ahead = rows[order[k + 8].row];
      __builtin_prefetch(ahead.config.title.data());
      __builtin_prefetch(ahead.config.fileName.data());
    }
    const Row& row = rows[order[k].row];
    out += IntToStr(row.config.id);
    out += '\t';
    terminal.appendShown(row.config.title, out);
    out += '\t';
    terminal.appendShown(row.config.fileName, out);
    out += '\n';
    if (out.size() >= 1 << 16) {
      put(stdout, out);
      out.clear();
    }
  }
  put(stdout, out);
}

void captureCommand(TIniFile& iniFile, const Terminal& terminal, std::string_view typed) {
  if (typed.empty()) fail(kFailure, "the title is empty");
  std::optional<std::string> title = terminal.read(typed);
  if (!title) {
    fail(kFailure, "the title is not valid text in the terminal's encoding (" + terminal.codeset() +
                       "; set LANG or LC_ALL, e.g. C.UTF-8)");
  }
  if (Terminal::hasControl(*title)) fail(kFailure, "the title holds a control character");
  std::string failure;
  std::unique_ptr<_NetConfig> config = CaptureConfig(iniFile, *title, nullptr, &failure);
  if (!config) {
    fail(kFailure,
         "capture failed: " + (failure.empty() ? "the network shell reported an error" : failure));
  }
  put(stdout, IntToStr(config->id) + "\n");
}

// Whether apply reads its argument as a number: digits, after an optional minus sign. Such an
// argument is never a title (parseNumber then says whether it is a number the catalogue writes).
bool looksLikeNumber(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The configuration that apply's argument names: by number (nothing at all is a wrong number),
// or by its title, which exactly one configuration must bear; its title is read with a number
// only when `withTitle`.
_NetConfig configNamed(const TIniFile& iniFile, const Terminal& terminal, std::string_view typed,
                       bool withTitle) {
  if (typed.empty() || looksLikeNumber(typed)) {
    return findConfig(iniFile, parseNumber(typed), withTitle);
  }
  const std::optional<std::string> title = terminal.read(typed);
  if (!title) {
    fail(kFailure, "the title is not valid text in the terminal's encoding (" + terminal.codeset() +
                       "; set LANG or LC_ALL, e.g. C.UTF-8)");
  }
  // Quoted as it is filed (controls and the like are escaped when the message is shown).
  const std::string quoted = "\"" + codepage::toUtf8(*title) + "\"";
  std::vector<std::unique_ptr<_NetConfig>> matches = loadAll(iniFile);
  std::erase_if(matches, [&](const auto& config) { return config->title != *title; });
  if (matches.empty()) fail(kFailure, "no configuration titled " + quoted);
  if (matches.size() > 1) {
    std::vector<int> numbers;
    for (const auto& config : matches) numbers.push_back(config->id);
    std::sort(numbers.begin(), numbers.end());
    std::string listed;
    for (const int number : numbers) listed += (listed.empty() ? "" : ", ") + IntToStr(number);
    fail(kFailure, "title " + quoted + " is ambiguous: configurations " + listed);
  }
  return std::move(*matches.front());
}

void applyCommand(const _NetConfig& config) {
  std::string failure;
  if (!ApplyConfig(config, nullptr, &failure)) {
    fail(kFailure, "configuration " + IntToStr(config.id) + " was not applied: " +
                       (failure.empty() ? "the network shell reported an error" : failure));
  }
}

// One line from standard input, without its end; nothing when the input ends first or
// `verdict` becomes readable (the network shell decided by itself).
std::optional<std::string> answerLine(int verdict) {
  std::string line;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {verdict, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (fds[1].revents != 0) return std::nullopt;
    char c = 0;
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    if (line.size() < 256) line += c;
  }
}

// Switches to `config` on trial: kept only when "yes" is typed within `seconds`.
void tryCommand(const _NetConfig& config, int seconds) {
  TrialSwitch trial(config, seconds);
  const std::string name = "configuration " + IntToStr(config.id);
  if (!trial.applied()) {
    fail(kFailure, name + " was not applied: the network shell reported an error");
  }
  put(stderr, name + " is applied. Keep it? Type \"yes\" within " + IntToStr(seconds) +
                  " s, or the configuration in place before comes back: ");
  std::fflush(stderr);
  TrialVerdict verdict;
  if (const auto answer = answerLine(trial.verdictDescriptor())) {
    verdict = trial.answer(*answer);  // the shell judges it: "yes", in any case, keeps
  } else {
    // The shell decided by itself (the time ran out), or the input ended: nobody will answer.
    put(stderr, "\n");
    verdict = trial.decidedAlready() ? trial.verdict() : trial.revert();
  }
  switch (verdict) {
    case TrialVerdict::Kept:
      put(stdout, name + " is kept\n");
      return;
    case TrialVerdict::Reverted: {
      // "reverted: WHY; the previous configuration is back"
      std::string why = trial.verdictLine().substr(netsh::trial::kReverted.size());
      why = why.substr(0, why.find(';'));
      fail(kFailure,
           name + " was not kept (" + why + "): the configuration in place before is back");
    }
    case TrialVerdict::Failed:
      fail(kFailure, name +
                         " was not kept, and the configuration in place before could not all "
                         "be put back: see the network shell's messages above");
  }
}

void showCommand(const TIniFile& iniFile, int number) {
  put(stdout, ReadDump(findConfig(iniFile, number, false)));
}

void deleteCommand(TIniFile& iniFile, int number) {
  DeleteConfig(iniFile, findConfig(iniFile, number));
}

// The machine's configuration now, from a fresh dump.
status::CurrentConfig currentConfig() {
  status::NormalisedDump current = status::normaliseDump(status::freshDump(), "netsh");
  if (!current.errors.empty()) {
    fail(kFailure, "cannot read the current configuration: " + current.errors.front());
  }
  return status::CurrentConfig(std::move(current));
}

// Prints the configurations in effect, in the window's order; kNoneInEffect when none is.
int statusCommand(const TIniFile& iniFile, const Terminal& terminal) {
  // Sorted on the titles' collation keys, filed order breaking ties as a stable sort would.
  const std::vector<std::unique_ptr<_NetConfig>> filed = loadAll(iniFile);
  const modules::Collation& collation = modules::Collation::load();
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(filed.size());
  for (size_t i = 0; i < filed.size(); ++i)
    order.emplace_back(collation.captionSortKeyCp936(filed[i]->title), i);
  std::sort(order.begin(), order.end());
  std::vector<_NetConfig> configs;
  configs.reserve(filed.size());
  for (const auto& [key, index] : order) configs.push_back(*filed[index]);
  const status::CurrentConfig current = currentConfig();
  status::DigestCache cache;
  const std::vector<_NetConfig> inEffect = status::configsInEffect(configs, current, cache);
  for (const auto& config : inEffect) {
    put(stdout, IntToStr(config.id) + "\t" + terminal.show(config.title) + "\n");
  }
  return inEffect.empty() ? kNoneInEffect : kSuccess;
}

// Prints what applying configuration `number` would change; kFailure when its dump cannot be
// applied as it stands.
int diffCommand(const TIniFile& iniFile, const Terminal& terminal, int number) {
  const _NetConfig config = findConfig(iniFile, number);
  const std::string text = ReadDump(config);
  const status::NormalisedDump saved = status::normaliseDump(text, "config/" + config.fileName);
  if (!saved.errors.empty()) {
    // Every refused line, one a line, as netsh exec would report them.
    put(stderr,
        "lanvanectl: configuration " + IntToStr(number) + " cannot be applied as it stands:\n");
    for (const auto& error : saved.errors) put(stderr, "  " + terminal.message(error) + "\n");
    return kFailure;
  }
  const status::CurrentConfig current = currentConfig();
  if (!current.anyPresent(saved)) {
    put(stdout, "none of the interfaces that configuration " + IntToStr(number) +
                    " names is here: applying it fails\n");
    return kSuccess;
  }
  const std::vector<status::InterfaceChanges> changes = current.changes(saved);
  const bool changesSomething = std::any_of(
      changes.begin(), changes.end(),
      [](const status::InterfaceChanges& c) { return !c.removed.empty() || !c.added.empty(); });
  if (!changesSomething) {
    put(stdout,
        "configuration " + IntToStr(number) + " is in effect: applying it changes nothing\n");
  }
  for (const auto& interface : changes) {
    const std::string name = "\"" + terminal.message(interface.name) + "\"";
    if (interface.machine) {
      put(stdout, "routes through no interface and rules:\n");
    } else if (interface.missing) {
      put(stdout,
          name + ": not here (or run by other programs): applying leaves it out" +
              (interface.added.empty() ? "" : ", but its DNS servers go to the resolver file") +
              "\n");
    } else {
      put(stdout, name + ":\n");
    }
    for (const auto& setting : interface.removed) put(stdout, "  - " + setting + "\n");
    for (const auto& setting : interface.added) put(stdout, "  + " + setting + "\n");
  }
  return kSuccess;
}

// Prints the configurations of the network the machine is on, best first, each with its
// evidence; kNoneInEffect when none is.
int whereCommand(const TIniFile& iniFile, const Terminal& terminal) {
  std::vector<where::SavedNetwork> saved;
  for (const auto& config : loadAll(iniFile)) {
    std::string dump;
    try {
      dump = ReadDump(*config);
    } catch (const std::exception&) {
      continue;  // a dump that cannot be read tells nothing of its network
    }
    saved.push_back(where::savedNetworkOf(*config, dump));
  }
  const std::vector<where::Match> matches = where::matchNetwork(saved, where::currentFingerprint());
  for (const auto& match : matches) {
    put(stdout, IntToStr(match.config.id) + "\t" + terminal.show(match.config.title) + "\n");
    for (const auto& line : match.evidence) put(stdout, "  " + terminal.message(line) + "\n");
  }
  return matches.empty() ? kNoneInEffect : kSuccess;
}

// Prints whether configuration `number` is switched to automatically, or turns that on or off.
void autoCommand(TIniFile& iniFile, int number, std::optional<std::string_view> state) {
  findConfig(iniFile, number, false);
  if (!state) {
    put(stdout, AutoSwitchOf(iniFile, number) ? "on\n" : "off\n");
    return;
  }
  if (*state != "on" && *state != "off") {
    fail(kUsage, "auto takes \"on\" or \"off\", not '" + std::string(*state) + "'");
  }
  SetAutoSwitch(iniFile, number, *state == "on");
}

// Runs one command line; returns the exit status.
int run(const std::vector<std::string_view>& args, const Terminal& terminal) {
  if (args.empty()) fail(kUsage, "no command given");
  const std::string_view command = args[0];
  if (command == "--help" || command == "-h") {
    if (args.size() != 1) fail(kUsage, "--help takes no argument");
    put(stdout, kHelp);
    return kSuccess;
  }
  const bool takesArgument = command != "list" && command != "status" && command != "where";
  // apply --try SECONDS N|TITLE
  std::optional<int> trialSeconds;
  std::vector<std::string_view> rest = args;
  if (command == "apply" && args.size() == 4 && args[1] == "--try") {
    int seconds = 0;
    const auto [end, error] =
        std::from_chars(args[2].data(), args[2].data() + args[2].size(), seconds);
    if (args[2].empty() || error != std::errc() || end != args[2].data() + args[2].size() ||
        seconds < 1 || seconds > TrialSwitch::kMaxSeconds) {
      fail(kUsage, "--try needs a whole number of seconds from 1 to " +
                       IntToStr(TrialSwitch::kMaxSeconds) + ", not '" + std::string(args[2]) + "'");
    }
    trialSeconds = seconds;
    rest = {args[0], args[3]};
  }
  if (command != "list" && command != "capture" && command != "apply" && command != "show" &&
      command != "delete" && command != "status" && command != "diff" && command != "where" &&
      command != "auto") {
    fail(kUsage, "unknown command '" + std::string(command) + "'");
  }
  if (command == "auto" && (rest.size() == 2 || rest.size() == 3)) {
    requireSafeWorkingDirectory();
    TIniFile iniFile(CatalogueFilePath(), kCatalogueOpenPath);
    autoCommand(iniFile, parseNumber(rest[1]),
                rest.size() == 3 ? std::optional<std::string_view>(rest[2]) : std::nullopt);
    return kSuccess;
  }
  if (command == "auto") fail(kUsage, "auto takes a configuration number, then on or off");
  if (rest.size() != (takesArgument ? 2u : 1u)) {
    fail(kUsage,
         std::string(command) + (takesArgument ? " takes one argument" : " takes no argument"));
  }

  // The commands that sort load the collation module first, and fail before anything else when it
  // cannot be; the others never look for it.
  if (command == "list" || command == "status") modules::Collation::load();
  requireSafeWorkingDirectory();
  TIniFile iniFile(CatalogueFilePath(), kCatalogueOpenPath);
  if (command == "list") {
    listCommand(iniFile, terminal);
  } else if (command == "status") {
    return statusCommand(iniFile, terminal);
  } else if (command == "where") {
    return whereCommand(iniFile, terminal);
  } else if (command == "capture") {
    captureCommand(iniFile, terminal, rest[1]);
  } else if (command == "apply") {
    const _NetConfig config = configNamed(iniFile, terminal, rest[1], trialSeconds.has_value());
    if (trialSeconds) {
      tryCommand(config, *trialSeconds);
    } else {
      applyCommand(config);
    }
  } else {
    const int number = parseNumber(rest[1]);
    if (command == "show") showCommand(iniFile, number);
    if (command == "delete") deleteCommand(iniFile, number);
    if (command == "diff") return diffCommand(iniFile, terminal, number);
  }
  return kSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  // The terminal's encoding and the language of system error messages are all the locale decides
  // here (titles sort by their own collation); the other categories are not loaded.
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  const Terminal terminal;
  int status;
  std::string error;
  try {
    status = run(std::vector<std::string_view>(argv + 1, argv + argc), terminal);
  } catch (const Failure& failure) {
    status = failure.status;
    error = terminal.message(failure.message);
    if (status == kUsage) error += " (see lanvanectl --help)";
  } catch (const std::exception& e) {
    status = kFailure;
    error = terminal.message(e.what());
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (error.empty()) error = std::string("cannot write the output: ") + std::strerror(errno);
    status = kFailure;
  }
  if (!error.empty()) put(stderr, "lanvanectl: " + error + "\n");
  return status;
}
