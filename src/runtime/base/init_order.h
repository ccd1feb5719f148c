#pragma once
// Construction order of the library's static objects. C++ orders dynamic initialisation only within
// one translation unit, so every global that takes part is tagged with its place here; the linker
// sorts the constructors by priority and the destructors run in the reverse order.
// The libraries the system uses (the C++ runtime, Botan, {fmt}) are initialised before all of these.
#define VORNIDE_INIT(place) __attribute__((init_priority(1000 + (place))))

enum StaticObjectPlace {
    PlacePackageNames = 1,
    PlacePackageStreams = 2,
    PlacePackageIndex = 3,
    PlaceVirtualHandles = 4,
    PlacePreloadedEntries = 5,
    PlaceEntryCache = 6,
    PlaceManifestKeyToPath = 7,
    PlaceManifestPathToKey = 8,
    PlaceMasterSecret = 9,
    PlaceFileDetours = 10,
    PlaceTitleRules = 11,
    PlaceTitleDetours = 12,
    PlaceCharPairs = 13,
    PlaceFontRules = 14,
    PlaceCharMap = 15,
    PlaceLogStream = 16,
    PlaceRemappableFonts = 17,
    PlaceGdiIatHooks = 18,
};
