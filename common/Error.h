#pragma once

#include <stdexcept>
#include <string>

namespace korvanta {

// Every error the server raises on purpose. Kind() is the class name the console prints when start-up
// ends with the error ("EConvertError"); what() is the message the failure page shows.
class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& Kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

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
