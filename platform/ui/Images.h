// SPDX-License-Identifier: GPL-3.0-or-later
// The program's pictures, drawn in code: the list's two markers, the popup menu's images and the
// window icons.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace images {

// ImageList1: 16x16 with transparent background.
QPixmap configurationMarker();  // index 0: periwinkle-blue monitor, every unselected item
QPixmap selectedMarker();       // index 1: cream tile with two red lamps, the selected item

// ImageList2: 16x16 (index 0 is no entry's and holds nothing).
QPixmap viewPage();   // index 1: white page with text lines and a purple pen ("查看配置")
QPixmap wasteBin();   // index 2: pale-blue waste bin with a white lid ("删除配置")

// 16, 32 and 48 pixels, drawn when first asked for: two computers joined by a cable; main window
// and capture dialog.
QIcon applicationIcon();
QIcon viewDialogIcon();  // 32x32: the view dialog's own icon

}  // namespace images
