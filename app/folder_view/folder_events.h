#pragma once
// The event ids of the folder view: what the folder list and the folder control fire and the page binds.
// Ids are per sender; a container that passes a child's event on fires it under the same id.
#include <cstdint>

#include "uikit/listbox/listbox_base.h"  // EVT_ITEM_DBLCLICK, shared by the program's lists
constexpr int32_t EVT_FOLDER_RENAME = 0x0e;
constexpr int32_t EVT_FOLDER_UNZIP = 0x10;
constexpr int32_t EVT_FOLDER_NEW = 0x11;
constexpr int32_t EVT_FOLDER_REFRESH = 0x1b;
constexpr int32_t EVT_FOLDER_DOWNLOAD_TO = 0x1d;
constexpr int32_t EVT_FOLDER_AUTO_DOWNLOAD = 0x1e;
constexpr int32_t EVT_FOLDER_UPLOAD = 0x1f;
constexpr int32_t EVT_FOLDER_UPLOAD_FOLDER = 0x20;
constexpr int32_t EVT_FOLDER_BACK = 0x21;
constexpr int32_t EVT_PATH_ENTERED = 0x29;
constexpr int32_t EVT_SEARCH = 0x2a;
// The rename and path edits.
constexpr int32_t EVT_EDIT_COMMIT = 0x1b;
constexpr int32_t EVT_EDIT_CANCEL = 0x1c;
