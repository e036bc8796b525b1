#pragma once
// Every line of the library is written at level 10, which the library's own logger lets through.
#include "foundation/base/logger.h"

#define TLOG(format, ...) CORVANE_LOG(10, format __VA_OPT__(, ) __VA_ARGS__)
#define TLOGW(format, ...) CORVANE_LOGW(10, format __VA_OPT__(, ) __VA_ARGS__)
