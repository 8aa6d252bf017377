// FunctionRef: a non-owning reference to a callable, for visitors and
// callbacks that must not allocate.
//
// Contract: it refers to the callable it was made from and does not extend its
// life, so it may only be kept as long as that callable lives; the usual use is
// a parameter (`Status walk(FunctionRef<Result<bool>(std::uint64_t)> visit)`)
// called with a lambda at the call site. Copying it copies the reference. Any
// module may use it.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace halden {

template <class Sig>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(a)...);
        }) {}

  R operator()(Args... a) const { return call_(obj_, std::forward<Args>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, Args...);
};

}  // namespace halden
