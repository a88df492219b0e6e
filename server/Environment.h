#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvanta {

// What each deployment sets in the environment, never in the settings file. A secret may instead be
// given as NAME_FILE, the path of a file that holds it.
struct DeploymentSettings {
  // Every default is written here and nowhere else: the reader falls back to these values, and the
  // package test checks docs/operations.md and the package's environment file against them. A number's
  // default stands as a plain decimal literal after '=', followed by a comment naming its variable.
  std::string auth_user;           // KORVANTA_AUTH_USER: the Basic-authentication user name (required)
  std::string auth_password;       // KORVANTA_AUTH_PASSWORD (required)
  std::string db_user;             // KORVANTA_DB_USER
  std::string db_password;         // KORVANTA_DB_PASSWORD
  int db_port = 5432;              // KORVANTA_DB_PORT: a pooler may listen elsewhere
  int db_connect_timeout = 10;     // KORVANTA_DB_CONNECT_TIMEOUT, seconds
  int db_statement_timeout = 120;  // KORVANTA_DB_STATEMENT_TIMEOUT, seconds; 0: none
  int db_pool_size = 0;            // KORVANTA_DB_POOL_SIZE: idle connections kept for reuse; 0: none
  int db_pool_idle_seconds = 60;   // KORVANTA_DB_POOL_IDLE_SECONDS
  int password_offset = 7;   // KORVANTA_PASSWORD_OFFSET: the offset the office system encodes passwords with
  std::string locale;        // KORVANTA_LOCALE: regional settings from a POSIX locale; empty: Brazilian
  std::string settings_key;  // KORVANTA_SETTINGS_KEY: the settings file's scrambling key; empty: built-in
  int head_timeout = 10;     // KORVANTA_HEAD_TIMEOUT, seconds
  int stall_timeout = 30;    // KORVANTA_BODY_TIMEOUT, seconds
  std::uint64_t body_min_rate = 500;    // KORVANTA_BODY_MIN_RATE, bytes per second
  std::uint64_t body_limit = 67108864;  // KORVANTA_BODY_LIMIT, bytes (64 MiB)
  int body_max_time = 600;              // KORVANTA_BODY_MAX_TIME: seconds a body may take to arrive
  int max_pending = 1024;               // KORVANTA_MAX_PENDING: connections still sending a request
  int max_pending_per_address = 128;    // KORVANTA_MAX_PENDING_PER_ADDRESS
  int queue_wait = 5;                   // KORVANTA_QUEUE_WAIT: seconds a whole request may wait for its turn
  int max_waiting = 1024;               // KORVANTA_MAX_WAITING: whole requests waiting for their turn
  int max_waiting_per_address = 256;    // KORVANTA_MAX_WAITING_PER_ADDRESS
  std::uint64_t memory_budget = 536870912;  // KORVANTA_MEMORY_BUDGET, bytes (512 MiB)
  std::uint64_t memory_share = 67108864;    // KORVANTA_MEMORY_SHARE: bytes one client address may hold
  int memory_wait = 30;                     // KORVANTA_MEMORY_WAIT: seconds a list may wait for memory
  // KORVANTA_SPOOL_DIR: where large answers wait for their readers; empty: the service manager's cache
  // directory ($CACHE_DIRECTORY) when it gives one, else /var/tmp
  std::filesystem::path spool_dir;
  // KORVANTA_SPOOL_MAX: bytes on disk (4 GiB; 0: answers stay in memory); KORVANTA_SPOOL_ABOVE: answers
  // larger than this go to disk (1 MiB)
  std::uint64_t spool_max = 4294967296;  // KORVANTA_SPOOL_MAX
  std::uint64_t spool_above = 1048576;   // KORVANTA_SPOOL_ABOVE
  int list_builds = 0;                   // KORVANTA_LIST_BUILDS: lists built at once; 0: half the cores
  bool share_lists = true;               // KORVANTA_SHARE_LISTS: waiting requests share a build
  int stop_drain = 5;           // KORVANTA_STOP_DRAIN: seconds lists in progress may still take at a stop
  std::string trusted_proxies;  // KORVANTA_TRUSTED_PROXIES: proxies that may name the client; empty: none
  int guess_burst = 60;       // KORVANTA_GUESS_BURST: failed guesses an address may make at once; 0: no limit
  int guess_per_minute = 60;  // KORVANTA_GUESS_PER_MINUTE: failed guesses an address may make a minute
  int guess_report = 60;      // KORVANTA_GUESS_REPORT: seconds summed up in one failure line of guesses
  int ipv6_prefix = 64;       // KORVANTA_IPV6_PREFIX: leading bits of an IPv6 address that make one client
  std::filesystem::path config_dir;           // KORVANTA_CONFIG_DIR; empty: the program's folder
  bool failure_log = false;                   // KORVANTA_FAILURE_LOG: a line per failed operation
  bool access_log = false;                    // KORVANTA_ACCESS_LOG: a line per request
  int metrics_port = 0;                       // KORVANTA_METRICS_PORT: the operators' listener; 0: none
  std::string metrics_address = "127.0.0.1";  // KORVANTA_METRICS_ADDRESS
};

// Reads the KORVANTA_* variables. Throws Error with a message naming the variable when one is malformed.
// Missing credentials are not an error here: start-up checks them when it installs authentication.
DeploymentSettings ReadDeploymentSettings();

// The value of `name`, or the content of the file named by `name`_FILE (one trailing line break dropped).
std::optional<std::string> EnvironmentValue(const std::string& name);

}  // namespace korvanta
