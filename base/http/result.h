#pragma once
// A value or an HTTP client Error.
#include "base/http/error.h"
#include "base/result.h"

namespace base::http {

template <class T>
using Result = base::BasicResult<T, Error>;

}  // namespace base::http
