#pragma once
// The package reader as the library entry drives it.

// Reads and indexes the packages beside the game executable, with the master secret taken from this
// library's own file (found through ModuleHandle). Runs at process attach, before any hook exists.
// Never throws; what cannot be loaded is simply not packaged.
void LoadPackages();

// Closes the packages and empties every package container, the open virtual files among them.
// Runs at process detach, after the file detours have been removed.
void ShutdownPackages();
