#pragma once
// The page files compiled into the program (the build of ui/, or the fallback page).
#include "shell/assets.h"

const shell::AssetIndex& zz_page_files();
