#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvanta {

// What an error may tell an operator without quoting a value: the SQLSTATE and the names of the table,
// column and constraint the database reports, and the member (of a request body or an upload) whose value
// did not convert. Messages may quote values (the database's and our own conversion errors do); these
// names never do.
struct ErrorNames {
  std::string sqlstate;
  std::string table;
  std::string column;
  std::string constraint;
  std::string member;
};

// Every error the server raises on purpose. Kind() is the class name the console prints when start-up
// ends with the error ("EConvertError"); what() is the message the failure page shows.
class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& Kind() const noexcept { return kind_; }
  const ErrorNames& Names() const noexcept { return names_; }

  // Names the member being read when the error arose; the first name set stays (the innermost reader).
  void SetMember(std::string_view member) {
    if (names_.member.empty()) names_.member = member;
  }

 protected:
  ErrorNames names_;

 private:
  std::string kind_;
};

// Runs `read`, naming `member` in an Error it raises.
template <typename Read>
auto ReadingMember(std::string_view member, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (Error& error) {
    error.SetMember(member);
    throw;
  }
}

// A text that does not convert to the number, date or code the caller asked for.
class ConvertError : public Error {
 public:
  explicit ConvertError(const std::string& message) : Error("EConvertError", message) {}
};

// Malformed JSON where JSON is required, or JSON of the wrong shape.
class JsonError : public Error {
 public:
  explicit JsonError(const std::string& message) : Error("EJSONException", message) {}
};

}  // namespace korvanta
