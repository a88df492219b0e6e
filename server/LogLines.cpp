#include "server/LogLines.h"

#include <cxxabi.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "common/Error.h"
#include "server/RequestScope.h"

namespace korvanta {

using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// `text` as a value of a line: printable ASCII as it is, a quote or backslash escaped, anything else as
// \xHH, so that nothing a client sends can break a line or forge another. Quoted when it holds a blank.
void AppendValue(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (text.empty()) {
    out += '-';
    return;
  }
  const bool quote = text.find_first_of(" \"=") != std::string_view::npos;
  if (quote) out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte > 0x7E) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  if (quote) out += '"';
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += '=';
  AppendValue(out, value);
}

void AppendSeconds(std::string& out, std::string_view name, Clock::duration duration) {
  std::array<char, 32> text{};
  const auto end =
      std::to_chars(text.data(), text.data() + text.size(), Seconds(duration), std::chars_format::fixed, 6)
          .ptr;
  out += ' ';
  out += name;
  out += '=';
  out.append(text.data(), end);
}

// The start of a line: the journal's level prefix under systemd (which stamps the time itself), else the
// time in UTC.
std::string LineStart(bool journal, int journal_level, std::string_view what) {
  std::string line;
  if (journal) {
    line += '<';
    line += static_cast<char>('0' + journal_level);
    line += '>';
  } else {
    const auto now = std::chrono::system_clock::now();
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    struct tm utc {};
    gmtime_r(&seconds, &utc);
    std::array<char, 40> stamp{};
    const size_t length = strftime(stamp.data(), stamp.size(), "%Y-%m-%dT%H:%M:%S", &utc);
    line.append(stamp.data(), length);
    line += '.';
    line += static_cast<char>('0' + milliseconds / 100);
    line += static_cast<char>('0' + milliseconds / 10 % 10);
    line += static_cast<char>('0' + milliseconds % 10);
    line += "Z ";
  }
  line += what;
  return line;
}

// One write per line, so that lines of concurrent requests never interleave.
void WriteLine(std::string line) noexcept {
  line += '\n';
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

std::string KindOf(const std::exception& error) {
  if (const auto* known = dynamic_cast<const Error*>(&error)) return known->Kind();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? name.get() : typeid(error).name();
}

// What a guessing line counts: failures, refusals and the seconds they were made in.
void AppendGuessCounts(std::string& line, std::uint64_t failed, std::uint64_t refused,
                       Clock::duration interval) {
  line += " failed=";
  line += std::to_string(failed);
  line += " refused=";
  line += std::to_string(refused);
  line += " seconds=";
  line += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval).count());
}

}  // namespace

// The methods counted under their own name; anything else is "other", so that clients cannot make up
// label values.
std::string_view MethodLabel(std::string_view method) {
  for (std::string_view known : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}) {
    if (method == known) return known;
  }
  return "other";
}

std::string_view RouteLabel(std::string_view route) {
  return route.empty() ? std::string_view("unmatched") : route;
}

// The failure line of `error`, answered with `outcome` (and `answer`, the error text it gave).
void WriteFailureLine(bool journal, const std::exception& error, std::string_view outcome,
                      std::string_view answer) {
  const RequestScope* scope = RequestScope::Current();
  std::string line = LineStart(journal, 3, "failure");
  // A failure reported on a thread the request's scope was not set on again says so, instead of quietly
  // losing its labels (the tests read every line's route).
  if (scope == nullptr) AppendField(line, "scope", "missing");
  AppendField(line, "method", scope != nullptr ? scope->Method() : "");
  AppendField(line, "route", scope != nullptr ? RouteLabel(scope->Route()) : "");
  if (scope != nullptr && !scope->Client().empty()) AppendField(line, "client", scope->Client());
  AppendField(line, "outcome", outcome);
  if (!answer.empty()) AppendField(line, "answer", answer);
  AppendField(line, "kind", KindOf(error));
  if (const auto* known = dynamic_cast<const Error*>(&error)) {
    const ErrorNames& names = known->Names();
    for (const auto& [name, value] :
         {std::pair<std::string_view, std::string_view>{"sqlstate", names.sqlstate},
          {"table", names.table},
          {"column", names.column},
          {"constraint", names.constraint},
          {"member", names.member}}) {
      if (!value.empty()) AppendField(line, name, value);
    }
  }
  if (scope != nullptr) AppendSeconds(line, "duration", Clock::now() - scope->Start());
  WriteLine(std::move(line));
}

void WriteAccessLine(bool journal, const AccessRecord& record) {
  std::string line = LineStart(journal, 6, "access");
  AppendField(line, "peer", record.peer);
  if (!record.client.empty()) AppendField(line, "client", record.client);
  AppendField(line, "method", record.method);
  AppendField(line, "path", record.path);
  line += " status=";
  line += record.status != 0 ? std::to_string(record.status) : "-";
  if (!record.outcome.empty()) AppendField(line, "outcome", record.outcome);
  line += " bytes=";
  line += std::to_string(record.bytes_sent);
  if (record.answer_bytes != 0) {
    line += " had=";
    line += std::to_string(record.answer_bytes);
  }
  AppendSeconds(line, "duration", record.duration);
  WriteLine(std::move(line));
}

void WriteGuessLine(bool journal, std::string_view client, std::string_view kind, std::string_view route,
                    std::uint64_t failed, std::uint64_t refused, Clock::duration interval) {
  // Never a user code or a password: who, what kind, where, how many.
  std::string line = LineStart(journal, 4, "guessing");
  AppendField(line, "client", client);
  AppendField(line, "kind", kind);
  AppendField(line, "route", RouteLabel(route));
  AppendGuessCounts(line, failed, refused, interval);
  WriteLine(std::move(line));
}

void WriteGuessLeftOutLine(bool journal, std::uint64_t lines, std::uint64_t failed, std::uint64_t refused,
                           Clock::duration interval) {
  std::string line = LineStart(journal, 4, "guessing");
  line += " left_out=";
  line += std::to_string(lines);
  AppendGuessCounts(line, failed, refused, interval);
  WriteLine(std::move(line));
}

}  // namespace korvanta
