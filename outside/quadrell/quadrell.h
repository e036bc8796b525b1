#pragma once
// Quadrell: the skin loader. Loads a skin archive (a zip of PNG and BMP images) and hands each image to
// the caller during the load, under its name as stored in the archive (names may hold backslashes).
// Every image handed out is given back with Vtx_FreeImageRes.
#include "platform/gfx/gfx.h"

#if defined(QUADRELL_BUILD)
#define QUADRELL_API extern "C" __attribute__((visibility("default")))
#else
#define QUADRELL_API extern "C"
#endif

typedef void (*VtxImageCallback)(const wchar_t* name, gfx::Image* image, void* context);

// Returns the number of images handed out, or -1 when the archive cannot be opened.
QUADRELL_API int Vtx_LoadSkinRes(const wchar_t* path, VtxImageCallback callback, void* context);
QUADRELL_API int Vtx_FreeImageRes(gfx::Image* image);
