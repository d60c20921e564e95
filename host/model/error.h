// The one way the CLI reports a failure: a function that can fail returns a
// Result<T>, which holds either its value or an Error whose text is the
// one-line reason shown to the user. (A pure parser whose only failure is
// "not one of these" returns std::optional; its caller words the reason.)
#ifndef KESTRUM_HOST_MODEL_ERROR_H_
#define KESTRUM_HOST_MODEL_ERROR_H_

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kcli {

struct Error {
  std::string text;  // one line, no "kestrum: " prefix
  // The errno that the failure stands for (ENOENT, ENOSPC, ...), for a host
  // that reports by error number; 0 when none was set.
  int err = 0;
};

template <class T = std::monostate>
class [[nodiscard]] Result {
 public:
  // Success of a Result<> that carries no value.
  Result()
    requires std::is_same_v<T, std::monostate>
  = default;
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only on success.
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const T& operator*() const { return value(); }
  T& operator*() { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // Only on failure.
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};


// The cause of a failed run in words, from the errno of the failure that
// ended it: "cannot create threads (resource limit)" for EAGAIN, "out of
// memory", "no such directory", ...; the untranslated strerror text for
// the others. The library's report keeps its own text; this is what the
// CLI prints beside it, from the errno the detail report names.
std::string failure_cause(int err);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_ERROR_H_
