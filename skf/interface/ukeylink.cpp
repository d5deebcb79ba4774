// What belongs to the shared library as loaded into a process, beyond the static core.
#include "skf/interface/common.h"

namespace ukeylink {
namespace {

// Library unload (dlclose or process exit): the watch thread stops, then the handles go (they
// name devices), then the devices, which leave their cards and release their contexts. The
// process-wide lists are never destroyed themselves, so the order in which other static objects
// die does not matter.
struct Unload {
    ~Unload() { library_reset(); }
} g_unload;

}  // namespace
}  // namespace ukeylink
