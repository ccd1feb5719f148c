#pragma once
// Construction order of the library's static objects. C++ orders dynamic initialisation only within
// one translation unit, so every global that takes part is tagged with its place here; the linker
// sorts the constructors by priority and the destructors run in the reverse order.
//
// A priority also puts these objects ahead of every constructor that has none: MinGW runs all
// prioritised constructors first. So they are built before the few objects of the libraries that are
// initialised dynamically (in this library, the C++ runtime's locale ids, error categories and
// emergency exception pool; Botan and {fmt} have none), and destroyed after them. Nothing here relies
// on those: what these objects' constructors and destructors need of the libraries (the allocator,
// the classic locale, Botan's secure allocator, which in this build is plain memory scrubbed on
// release) is constant-initialised or built on first use.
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
