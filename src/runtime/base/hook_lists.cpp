#include "runtime/base/hook_lists.h"

#include "runtime/base/init_order.h"

// Each list is empty at load; its destructor, run at exit in reverse order of construction, releases the
// elements front to back, and a hook still installed is removed as it is destroyed.
VORNIDE_INIT(PlaceFileDetours) DetourList FileDetours;
VORNIDE_INIT(PlaceTitleDetours) DetourList TitleDetours;
VORNIDE_INIT(PlaceGdiIatHooks) std::vector<std::unique_ptr<PLH::IatHook>> GdiIatHooks;

void InstallDetour(std::uint64_t target, std::uint64_t callback, std::uint64_t* trampolineVariable, DetourList& list) {
    auto detour = std::make_shared<PLH::x86Detour>(target, callback, trampolineVariable);
    if (detour->hook()) list.push_back(std::move(detour));
}

void RemoveDetours(DetourList& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (*it && (*it)->isHooked()) (*it)->unHook();
    }
    list.clear();
}
