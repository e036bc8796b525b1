#pragma once
// What the worker's own files share: its log line's prefix and the packet kinds it tells apart.
#include <cstdint>
#include <string>

#include "core/tasks/file_packet.h"
#include "foundation/base/logger.h"
#include "foundation/base/text_convert.h"

#define WLOG(format, ...) LOG4("Worker(%d)" format, id_ __VA_OPT__(, ) __VA_ARGS__)

inline std::string U8(const std::wstring& text) { return WideToUtf8(text); }
inline bool IsUploadKind(int32_t kind) { return kind == enUpload || kind == enAutoUpload; }
inline bool IsDownloadKind(int32_t kind) { return kind == enDownload || kind == enAutoDownload; }
