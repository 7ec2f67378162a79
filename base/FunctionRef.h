#pragma once
// A non-owning reference to something callable with a given signature: a
// lambda or function object (wrap a plain function in a lambda). It refers
// to the object it was made from: pass it as an argument only, never keep
// one made from a temporary beyond the call it is passed to. Two pointers, no
// allocation; the typed replacement for a function pointer plus a void*
// context. An empty reference (made from nullptr) tests false and must not
// be called.
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

template <typename Signature>
class FunctionRef;

template <typename Result, typename... Args>
class FunctionRef<Result(Args...)> {
public:
    template <typename Callable,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<Callable>, FunctionRef> &&
                                          std::is_invocable_r_v<Result, Callable&, Args...>>>
    FunctionRef(Callable&& callable) noexcept  // NOLINT: converting on purpose
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          call_([](void* object, Args... args) -> Result {
              return (*static_cast<std::remove_reference_t<Callable>*>(object))(std::forward<Args>(args)...);
          })
    {
    }

    FunctionRef(std::nullptr_t) noexcept {}  // NOLINT: converting on purpose

    explicit operator bool() const { return call_ != nullptr; }
    Result operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_ = nullptr;
    Result (*call_)(void*, Args...) = nullptr;
};
