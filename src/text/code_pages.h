#pragma once
#include <windows.h>

#include <string>
#include <string_view>

// `bytes` read in `codePage`, every byte taking part (NULs too); empty when they convert to nothing.
// Invalid sequences become the code page's default character.
std::wstring BytesToWide(std::string_view bytes, UINT codePage);
