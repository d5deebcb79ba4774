// The five window styles of the main button's menu, as Qt palettes, and where the choice is kept.
#pragma once

namespace keldor {

// "ApplicationLook" from the user's settings; the default (218) when absent or unknown.
int ReadApplicationLook();
void StoreApplicationLook(int look);

// Applies a style to the whole application at once; an unknown id applies the default.
void ApplyApplicationLook(int look);

}  // namespace keldor
