#pragma once

#include <string_view>

namespace korvanta::test {

// Basic-authentication pair and password-encoding offset that the test servers are started with.
inline constexpr std::string_view kAuthUser = "app";
inline constexpr std::string_view kAuthPassword = "s3nh@Forte";
inline constexpr int kPasswordOffset = 7;

}  // namespace korvanta::test
