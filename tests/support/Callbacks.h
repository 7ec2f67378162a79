#pragma once
// The traversal takes typed callables; the tests' callbacks are plain
// functions that keep their state behind a context pointer. withContext() joins
// the two for the length of one call.
#include <cstddef>

template <typename Function, typename Context>
auto withContext(Function function, Context* context)
{
    return [function, context](auto&... arguments) { return function(arguments..., context); };
}

template <typename Function>
auto withContext(Function function, std::nullptr_t)
{
    return [function](auto&... arguments) { return function(arguments..., nullptr); };
}
