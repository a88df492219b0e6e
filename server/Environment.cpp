/*
 * Reads the deployment's settings from the process environment into one struct, filling in
 * defaults and stopping at the first malformed value. Numbers go from EnvironmentValue through a
 * parse and a range check, while an absent text usually becomes empty. A bad number, an unreadable
 * value file or a bad proxy list ends in Invalid, whose Error leaves before any settings are
 * returned. No state is kept between calls, but std::getenv reads the shared environment, so
 * nothing may change it during a read.
 */
#include "server/Environment.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/Error.h"
#include "common/Formats.h"
#include "server/ClientAddress.h"

namespace korvanta {

namespace {

// Being noreturn, it lets callers go on after a failed check without a return of their own.
[[noreturn]] void Invalid(const std::string& name, const std::string& why) {
  throw Error("ESettingsError", name + " " + why);
}

// A variable that is set but empty counts as unset and gives `fallback`, which is not itself
// checked against the range. Both bounds are inclusive.
std::int64_t IntegerSetting(const std::string& name, std::int64_t fallback, std::int64_t minimum,
                            std::int64_t maximum) {
  const std::optional<std::string> text = EnvironmentValue(name);
  if (!text || text->empty()) return fallback;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The parse stops at the first character that is no digit, so "30s" yields 30 with `end` on the
  // 's'; comparing `end` with the end of the text refuses it. Leading spaces and a '+' are refused
  // too, and a number too large for 64 bits arrives here through `error`.
  if (error != std::errc() || end != text->data() + text->size())
    Invalid(name, "must be a whole number, not '" + *text + "'");
  if (value < minimum || value > maximum)
    Invalid(name, "must lie between " + std::to_string(minimum) + " and " + std::to_string(maximum));
  return value;
}

int SmallIntegerSetting(const std::string& name, int fallback, int minimum, int maximum) {
  // The cast loses nothing: the fallback and both bounds are ints, and a parsed value lies between
  // the bounds.
  return static_cast<int>(IntegerSetting(name, fallback, minimum, maximum));
}

}  // namespace

std::optional<std::string> EnvironmentValue(const std::string& name) {
  // The variable itself wins over its _FILE form, even when it is set to an empty string; the file
  // is then not looked at.
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  const char* file = std::getenv((name + "_FILE").c_str());
  if (file == nullptr) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  // An unreadable file is an error rather than an absent value, since the caller would otherwise
  // carry on with a default or an empty secret.
  if (!in) Invalid(name + "_FILE", "names a file that cannot be read");
  std::ostringstream content;
  // An empty file makes this insertion set the fail bit on `content`, but str() still returns an
  // empty string.
  content << in.rdbuf();
  std::string value = content.str();
  // The order matters: "abc\r\n" loses '\n' first and then '\r', leaving "abc". Just one line
  // break goes, so "abc\n\n" keeps its first '\n'.
  if (!value.empty() && value.back() == '\n') value.pop_back();
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return value;
}

DeploymentSettings ReadDeploymentSettings() {
  // A second, untouched instance supplies the fallbacks, so that the defaults stay written in the
  // struct alone.
  const DeploymentSettings defaults;
  DeploymentSettings settings;
  settings.auth_user = EnvironmentValue("KORVANTA_AUTH_USER").value_or("");
  settings.auth_password = EnvironmentValue("KORVANTA_AUTH_PASSWORD").value_or("");
  settings.db_user = EnvironmentValue("KORVANTA_DB_USER").value_or("");
  settings.db_password = EnvironmentValue("KORVANTA_DB_PASSWORD").value_or("");
  settings.db_port = SmallIntegerSetting("KORVANTA_DB_PORT", defaults.db_port, 1, 65535);
  settings.db_connect_timeout =
      SmallIntegerSetting("KORVANTA_DB_CONNECT_TIMEOUT", defaults.db_connect_timeout, 1, 3600);
  // The minimum is 0 where zero has a meaning of its own, here no timeout; the connect timeout
  // above starts at 1.
  settings.db_statement_timeout =
      SmallIntegerSetting("KORVANTA_DB_STATEMENT_TIMEOUT", defaults.db_statement_timeout, 0, 86400);
  settings.db_pool_size = SmallIntegerSetting("KORVANTA_DB_POOL_SIZE", defaults.db_pool_size, 0, 1024);
  settings.db_pool_idle_seconds =
      SmallIntegerSetting("KORVANTA_DB_POOL_IDLE_SECONDS", defaults.db_pool_idle_seconds, 1, 86400);
  settings.password_offset =
      SmallIntegerSetting("KORVANTA_PASSWORD_OFFSET", defaults.password_offset, 0, 255);
  settings.locale = EnvironmentValue("KORVANTA_LOCALE").value_or("");
  settings.settings_key = EnvironmentValue("KORVANTA_SETTINGS_KEY").value_or("");
  settings.head_timeout = SmallIntegerSetting("KORVANTA_HEAD_TIMEOUT", defaults.head_timeout, 1, 3600);
  settings.stall_timeout = SmallIntegerSetting("KORVANTA_BODY_TIMEOUT", defaults.stall_timeout, 1, 3600);
  // The unsigned settings are parsed as signed 64-bit numbers; a minimum of 0 or more keeps a
  // negative value from turning into a huge one in the cast back.
  settings.body_min_rate = static_cast<std::uint64_t>(IntegerSetting(
      "KORVANTA_BODY_MIN_RATE", static_cast<std::int64_t>(defaults.body_min_rate), 1, 1 << 30));
  settings.body_limit = static_cast<std::uint64_t>(
      IntegerSetting("KORVANTA_BODY_LIMIT", static_cast<std::int64_t>(defaults.body_limit), 1024, 1 << 30));
  settings.body_max_time = SmallIntegerSetting("KORVANTA_BODY_MAX_TIME", defaults.body_max_time, 1, 86400);
  settings.config_dir = EnvironmentValue("KORVANTA_CONFIG_DIR").value_or("");
  settings.max_pending = SmallIntegerSetting("KORVANTA_MAX_PENDING", defaults.max_pending, 1, 1 << 20);
  settings.max_pending_per_address =
      SmallIntegerSetting("KORVANTA_MAX_PENDING_PER_ADDRESS", defaults.max_pending_per_address, 1, 1 << 20);
  settings.queue_wait = SmallIntegerSetting("KORVANTA_QUEUE_WAIT", defaults.queue_wait, 0, 3600);
  settings.max_waiting = SmallIntegerSetting("KORVANTA_MAX_WAITING", defaults.max_waiting, 0, 1 << 20);
  settings.max_waiting_per_address =
      SmallIntegerSetting("KORVANTA_MAX_WAITING_PER_ADDRESS", defaults.max_waiting_per_address, 0, 1 << 20);
  // 64 << 10 is 65536 bytes. The upper bound needs 1ll, because shifting a plain 32-bit int by 40
  // is undefined.
  settings.memory_budget = static_cast<std::uint64_t>(IntegerSetting(
      "KORVANTA_MEMORY_BUDGET", static_cast<std::int64_t>(defaults.memory_budget), 64 << 10, 1ll << 40));
  settings.memory_share = static_cast<std::uint64_t>(IntegerSetting(
      "KORVANTA_MEMORY_SHARE", static_cast<std::int64_t>(defaults.memory_share), 0, 1ll << 40));
  settings.spool_dir = EnvironmentValue("KORVANTA_SPOOL_DIR").value_or("");
  settings.spool_max = static_cast<std::uint64_t>(
      IntegerSetting("KORVANTA_SPOOL_MAX", static_cast<std::int64_t>(defaults.spool_max), 0, 1ll << 50));
  settings.spool_above = static_cast<std::uint64_t>(IntegerSetting(
      "KORVANTA_SPOOL_ABOVE", static_cast<std::int64_t>(defaults.spool_above), 1024, 1ll << 40));
  settings.memory_wait = SmallIntegerSetting("KORVANTA_MEMORY_WAIT", defaults.memory_wait, 0, 3600);
  settings.list_builds = SmallIntegerSetting("KORVANTA_LIST_BUILDS", defaults.list_builds, 0, 1024);
  // Switches take 0 or 1 and nothing else: "true" fails as no whole number and 2 as out of range.
  // The bool default passes through as 0 or 1.
  settings.share_lists = SmallIntegerSetting("KORVANTA_SHARE_LISTS", defaults.share_lists, 0, 1) == 1;
  settings.stop_drain = SmallIntegerSetting("KORVANTA_STOP_DRAIN", defaults.stop_drain, 0, 3600);
  settings.trusted_proxies = EnvironmentValue("KORVANTA_TRUSTED_PROXIES").value_or("");
  try {
    // The temporary is built for its constructor's check alone and dropped at once; the settings
    // keep the text. Its std::invalid_argument is turned into an Error that names the variable.
    TrustedProxies{settings.trusted_proxies};
  } catch (const std::invalid_argument& error) {
    Invalid("KORVANTA_TRUSTED_PROXIES", error.what());
  }
  settings.guess_burst = SmallIntegerSetting("KORVANTA_GUESS_BURST", defaults.guess_burst, 0, 1 << 20);
  settings.guess_per_minute =
      SmallIntegerSetting("KORVANTA_GUESS_PER_MINUTE", defaults.guess_per_minute, 1, 1 << 20);
  settings.guess_report = SmallIntegerSetting("KORVANTA_GUESS_REPORT", defaults.guess_report, 1, 86400);
  settings.ipv6_prefix = SmallIntegerSetting("KORVANTA_IPV6_PREFIX", defaults.ipv6_prefix, 1, 128);
  settings.failure_log = SmallIntegerSetting("KORVANTA_FAILURE_LOG", defaults.failure_log, 0, 1) == 1;
  settings.access_log = SmallIntegerSetting("KORVANTA_ACCESS_LOG", defaults.access_log, 0, 1) == 1;
  settings.metrics_port = SmallIntegerSetting("KORVANTA_METRICS_PORT", defaults.metrics_port, 0, 65535);
  settings.metrics_address = EnvironmentValue("KORVANTA_METRICS_ADDRESS").value_or("");
  // Set but empty is treated like unset here, because this text has a default that is not empty.
  if (settings.metrics_address.empty()) settings.metrics_address = defaults.metrics_address;
  return settings;
}

}  // namespace korvanta
