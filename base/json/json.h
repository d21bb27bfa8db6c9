#pragma once
// The node's JSON layer: values, compact and pretty writers, the typed-record reader, UTF-8
// helpers.
#include "base/json/record.h"
#include "base/json/value.h"
