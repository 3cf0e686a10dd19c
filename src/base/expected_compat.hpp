// std::expected for compilers whose standard library hides it: libstdc++ 12 offers
// <expected> only when the compiler has C++20 conditionally trivial special members,
// which clang 14 (the fuzzing compiler) lacks. g++ 12 uses the real one; this header
// then defines nothing.
//
// The stand-in covers what the project uses of std::expected: construction from a value
// or std::unexpected, observers, value_or/error_or, the monadic operations and
// comparisons. It is never trivially copyable, which nothing here relies on.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace std {  // NOLINT(cert-dcl58-cpp): stands in for the missing standard type

// Holds one error value; it is the form in which a failure is handed to expected's constructors
// and assignments.
template <class E>
class unexpected {
 public:
  // The constraints keep this converting constructor from matching copies of unexpected itself and
  // the in_place_t tag, which the next overload handles by building the error from its arguments.
  template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> && !is_same_v<remove_cvref_t<Err>, in_place_t> &&
             is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : e_(std::forward<Err>(e)) {}
  template <class... Args>
  constexpr explicit unexpected(in_place_t, Args&&... args) : e_(std::forward<Args>(args)...) {}

  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

  // Compares the held errors with their own ==, so two different error types compare only if that
  // == exists.
  template <class E2>
  friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
    return x.error() == y.error();
  }

 private:
  E e_;
};
// Lets unexpected(e) deduce its error type from the argument.
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit default constructor stops a bare {} from converting to this tag; only unexpect or
// unexpect_t{} name it.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Thrown by value() when no value is held; it carries a copy of the error, or the moved error when
// value() is called on an rvalue.
template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
  const E& error() const& noexcept { return e_; }

 private:
  E e_;
};

// The value and the error share a union, and has_ says which member is alive. Every constructor,
// assignment and destroy() keeps exactly that member constructed. The storage is built with
// construct_at and ended with destroy_at because the union cannot manage non-trivial members
// itself.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  // Exists only when T is default-constructible; construct_at with no arguments value-initializes
  // T, so an int starts at 0.
  constexpr expected()
    requires is_default_constructible_v<T>
      : has_(true) {
    std::construct_at(&v_);
  }
  // has_ is set in the initializer first, so the body knows which member of the source to copy.
  constexpr expected(const expected& o) : has_(o.has_) {
    if (has_) std::construct_at(&v_, o.v_);
    else std::construct_at(&e_, o.e_);
  }
  constexpr expected(expected&& o) noexcept(is_nothrow_move_constructible_v<T> && is_nothrow_move_constructible_v<E>)
      : has_(o.has_) {
    if (has_) std::construct_at(&v_, std::move(o.v_));
    else std::construct_at(&e_, std::move(o.e_));
  }
  // The constraints leave expected itself and the two tags to the other overloads. The constructor
  // is explicit exactly when U does not convert implicitly to T.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             !is_same_v<remove_cvref_t<U>, unexpect_t> && is_constructible_v<T, U>)
  constexpr explicit(!is_convertible_v<U, T>) expected(U&& v) : has_(true) {
    std::construct_at(&v_, std::forward<U>(v));
  }
  // Builds the error from an unexpected of any type G that E can be made from; this is how the
  // result of fail(...) becomes a Result<T>.
  template <class G>
  constexpr expected(const unexpected<G>& u) : has_(false) {
    std::construct_at(&e_, u.error());
  }
  template <class G>
  constexpr expected(unexpected<G>&& u) : has_(false) {
    std::construct_at(&e_, std::move(u).error());
  }
  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : has_(true) {
    std::construct_at(&v_, std::forward<Args>(args)...);
  }
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
    std::construct_at(&e_, std::forward<Args>(args)...);
  }
  constexpr ~expected() { destroy(); }

  // Self-assignment is skipped because destroy() would end the very member about to be copied.
  // Otherwise the old member is always destroyed before the new one is built, even when both hold
  // values.
  constexpr expected& operator=(const expected& o) {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (has_) std::construct_at(&v_, o.v_);
      else std::construct_at(&e_, o.e_);
    }
    return *this;
  }
  constexpr expected& operator=(expected&& o) noexcept(is_nothrow_move_constructible_v<T> &&
                                                       is_nothrow_move_constructible_v<E>) {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (has_) std::construct_at(&v_, std::move(o.v_));
      else std::construct_at(&e_, std::move(o.e_));
    }
    return *this;
  }
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && is_constructible_v<T, U>)
  constexpr expected& operator=(U&& v) {
    destroy();
    has_ = true;
    std::construct_at(&v_, std::forward<U>(v));
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    destroy();
    has_ = false;
    std::construct_at(&e_, u.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    destroy();
    has_ = false;
    std::construct_at(&e_, std::move(u).error());
    return *this;
  }
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    destroy();
    has_ = true;
    std::construct_at(&v_, std::forward<Args>(args)...);
    return v_;
  }

  // These dereference operators do not check has_; they may only be called after has_value() or
  // operator bool reports a value.
  constexpr const T* operator->() const noexcept { return &v_; }
  constexpr T* operator->() noexcept { return &v_; }
  constexpr const T& operator*() const& noexcept { return v_; }
  constexpr T& operator*() & noexcept { return v_; }
  constexpr T&& operator*() && noexcept { return std::move(v_); }
  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr bool has_value() const noexcept { return has_; }
  // value() checks first and throws bad_expected_access with a copy of the error; the rvalue
  // overload moves both the error it throws and the value it returns.
  constexpr const T& value() const& {
    if (!has_) throw bad_expected_access<E>(e_);
    return v_;
  }
  constexpr T& value() & {
    if (!has_) throw bad_expected_access<E>(e_);
    return v_;
  }
  constexpr T&& value() && {
    if (!has_) throw bad_expected_access<E>(std::move(e_));
    return std::move(v_);
  }
  // Unchecked like operator*; the error may only be read when has_ is false.
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }
  // Returns a copy of the value, or d converted to T; for example, a Result<int> holding an error
  // gives value_or(5) == 5.
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_ ? v_ : static_cast<T>(std::forward<U>(d));
  }
  template <class U>
  constexpr T value_or(U&& d) && {
    return has_ ? std::move(v_) : static_cast<T>(std::forward<U>(d));
  }
  // The reverse of value_or: returns the error, or d when a value is held.
  template <class G = E>
  constexpr E error_or(G&& d) const& {
    return has_ ? std::forward<G>(d) : e_;
  }

  // The three overloads differ only in value category, which and_then_impl passes on so that an
  // rvalue expected moves its value into f.
  template <class F>
  constexpr auto and_then(F&& f) & { return and_then_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto and_then(F&& f) const& { return and_then_impl(*this, std::forward<F>(f)); }
  template <class F>
  constexpr auto and_then(F&& f) && { return and_then_impl(std::move(*this), std::forward<F>(f)); }
  // f receives the error and must return an expected whose value can be built from T, because a
  // held value is copied into R with in_place.
  template <class F>
  constexpr auto or_else(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F, const E&>>;
    return has_ ? R(in_place, v_) : std::invoke(std::forward<F>(f), e_);
  }
  // Maps the value through f and keeps the error type; when f returns void, the result is an
  // expected<void, E> holding success.
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = remove_cv_t<invoke_result_t<F, const T&>>;
    if (!has_) return expected<U, E>(unexpect, e_);
    if constexpr (is_void_v<U>) {
      std::invoke(std::forward<F>(f), v_);
      return expected<U, E>();
    } else {
      return expected<U, E>(in_place, std::invoke(std::forward<F>(f), v_));
    }
  }
  // Maps only the error; a held value is copied into expected<T, G>.
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = remove_cv_t<invoke_result_t<F, const E&>>;
    if (has_) return expected<T, G>(in_place, v_);
    return expected<T, G>(unexpect, std::invoke(std::forward<F>(f), e_));
  }

  // Equal when both hold values that compare equal, or both hold errors that compare equal; a
  // value never equals an error.
  template <class T2, class E2>
    requires(!is_void_v<T2>)
  friend constexpr bool operator==(const expected& x, const expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }
  // The constraints exclude other expecteds and unexpected<E>, so this overload compares only
  // against a plain value; an expected holding an error is never equal to one.
  template <class T2>
    requires(!requires { typename T2::unexpected_type; } && !is_same_v<remove_cvref_t<T2>, unexpected<E>>)
  friend constexpr bool operator==(const expected& x, const T2& v) {
    return x.has_value() && static_cast<bool>(*x == v);
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& u) {
    return !x.has_value() && static_cast<bool>(x.error() == u.error());
  }

 private:
  // f must return an expected whose error type is E. On failure the error goes into R, moved when
  // self is an rvalue and copied otherwise.
  template <class Self, class F>
  static constexpr auto and_then_impl(Self&& self, F&& f) {
    using R = remove_cvref_t<invoke_result_t<F, decltype(*std::forward<Self>(self))>>;
    if (self.has_) return std::invoke(std::forward<F>(f), *std::forward<Self>(self));
    return R(unexpect, std::forward<Self>(self).error());
  }
  constexpr void destroy() {
    if (has_) std::destroy_at(&v_);
    else std::destroy_at(&e_);
  }

  // Neither member is constructed automatically; has_ names the live one.
  union {
    T v_;
    E e_;
  };
  bool has_;
};

// Specialization for a void value: only an error is ever stored, so the constructors and destroy()
// act only when has_ is false.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept : has_(true) {}
  constexpr expected(const expected& o) : has_(o.has_) {
    if (!has_) std::construct_at(&e_, o.e_);
  }
  constexpr expected(expected&& o) noexcept(is_nothrow_move_constructible_v<E>) : has_(o.has_) {
    if (!has_) std::construct_at(&e_, std::move(o.e_));
  }
  template <class G>
  constexpr expected(const unexpected<G>& u) : has_(false) {
    std::construct_at(&e_, u.error());
  }
  template <class G>
  constexpr expected(unexpected<G>&& u) : has_(false) {
    std::construct_at(&e_, std::move(u).error());
  }
  constexpr explicit expected(in_place_t) noexcept : has_(true) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : has_(false) {
    std::construct_at(&e_, std::forward<Args>(args)...);
  }
  constexpr ~expected() { destroy(); }

  constexpr expected& operator=(const expected& o) {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (!has_) std::construct_at(&e_, o.e_);
    }
    return *this;
  }
  constexpr expected& operator=(expected&& o) noexcept(is_nothrow_move_constructible_v<E>) {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (!has_) std::construct_at(&e_, std::move(o.e_));
    }
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& u) {
    destroy();
    has_ = false;
    std::construct_at(&e_, u.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& u) {
    destroy();
    has_ = false;
    std::construct_at(&e_, std::move(u).error());
    return *this;
  }
  // Ends any held error and marks success.
  constexpr void emplace() noexcept {
    destroy();
    has_ = true;
  }

  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr bool has_value() const noexcept { return has_; }
  // Does nothing; it exists so generic code can write *r for any expected.
  constexpr void operator*() const noexcept {}
  constexpr void value() const& {
    if (!has_) throw bad_expected_access<E>(e_);
  }
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }
  template <class G = E>
  constexpr E error_or(G&& d) const& {
    return has_ ? std::forward<G>(d) : e_;
  }

  // Here f takes no arguments and must return an expected with the same error type.
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F>>;
    if (has_) return std::invoke(std::forward<F>(f));
    return R(unexpect, e_);
  }
  template <class F>
  constexpr auto or_else(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F, const E&>>;
    // On success the result is a default-constructed R.
    return has_ ? R() : std::invoke(std::forward<F>(f), e_);
  }
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = remove_cv_t<invoke_result_t<F>>;
    if (!has_) return expected<U, E>(unexpect, e_);
    if constexpr (is_void_v<U>) {
      std::invoke(std::forward<F>(f));
      return expected<U, E>();
    } else {
      return expected<U, E>(in_place, std::invoke(std::forward<F>(f)));
    }
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = remove_cv_t<invoke_result_t<F, const E&>>;
    if (has_) return expected<void, G>();
    return expected<void, G>(unexpect, std::invoke(std::forward<F>(f), e_));
  }

  // Two void expecteds are equal when both succeed, or both fail with errors that compare equal.
  template <class E2>
  friend constexpr bool operator==(const expected& x, const expected<void, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() || static_cast<bool>(x.error() == y.error());
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& u) {
    return !x.has_value() && static_cast<bool>(x.error() == u.error());
  }

 private:
  constexpr void destroy() {
    if (!has_) std::destroy_at(&e_);
  }

  union {
    E e_;
  };
  bool has_;
};

}  // namespace std

#endif  // !defined(__cpp_lib_expected)
