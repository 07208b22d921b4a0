// The error hierarchy of the whole library. Class names follow the error kinds
// the system reports ("ValueError", "KeyError", ...), what() is exactly the
// message, and kind() gives the kind's name for lines that print it.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qorv::core {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  virtual const char* kind() const noexcept { return "Exception"; }
  // The text Python's str() gives for the error; differs from what() only for
  // KeyError, whose key is shown in its quoted form.
  virtual std::string str() const { return message_; }
  // Throws an error of this one's kind with another message.
  [[noreturn]] virtual void raise_with(std::string message) const { throw Error(std::move(message)); }

 private:
  std::string message_;
};

#define QORV_DECLARE_ERROR(Name, Base)                        \
  class Name : public Base {                                  \
   public:                                                    \
    using Base::Base;                                         \
    const char* kind() const noexcept override { return #Name; } \
    [[noreturn]] void raise_with(std::string message) const override { throw Name(std::move(message)); } \
  }

QORV_DECLARE_ERROR(ValueError, Error);
QORV_DECLARE_ERROR(TypeError, Error);
QORV_DECLARE_ERROR(IndexError, Error);
QORV_DECLARE_ERROR(RuntimeError, Error);
QORV_DECLARE_ERROR(NotImplementedError, RuntimeError);
QORV_DECLARE_ERROR(ImportError, Error);
QORV_DECLARE_ERROR(OSError, Error);
QORV_DECLARE_ERROR(FileNotFoundError, OSError);
QORV_DECLARE_ERROR(FileExistsError, OSError);
QORV_DECLARE_ERROR(IsADirectoryError, OSError);
// An open file whose bytes are no longer those it had when it was opened
// (rewritten in place): what is read now belongs to another file.
QORV_DECLARE_ERROR(FileChangedError, OSError);
QORV_DECLARE_ERROR(MemoryError, Error);
QORV_DECLARE_ERROR(AttributeError, Error);
// A file that is not a ZIP archive, or a broken one.
QORV_DECLARE_ERROR(BadZipFile, Error);

// Package errors.
QORV_DECLARE_ERROR(QORVError, Error);
QORV_DECLARE_ERROR(CoordinateError, QORVError);
QORV_DECLARE_ERROR(QueryMemoryError, QORVError);
QORV_DECLARE_ERROR(DecompressionError, QORVError);

// A model configuration the native engine cannot run is a kind of value error.
QORV_DECLARE_ERROR(NativeCapabilityError, ValueError);

#undef QORV_DECLARE_ERROR

// A missing key. The message is the key itself; str() shows it quoted, as in
// "KeyError: 'mode'".
class KeyError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "KeyError"; }
  std::string str() const override;
  [[noreturn]] void raise_with(std::string message) const override { throw KeyError(std::move(message)); }
};

// Inside a catch block: throws the error in flight again as the same kind,
// its message led by "<context>: " unless it names the context already
// (a chunk's entry name on every failure of loading that chunk). Exceptions
// outside the hierarchy pass on unchanged.
[[noreturn]] void rethrow_in_context(std::string_view context);

// str() of any exception: the Error's own form, or what() for others.
std::string error_str(const std::exception& e);
// "Kind: message" as a traceback's last line shows it.
std::string error_line(const std::exception& e);

}  // namespace qorv::core
