#pragma once
// The main window's four pages as the window uses them: the folder view page (app/folder_view) and the
// three task pages (app/tasks).
#include "app/folder_view/folder_view_page.h"
#include "app/tasks/task_view_page.h"

struct _UIMsgItem;
