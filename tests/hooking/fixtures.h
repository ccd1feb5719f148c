#pragma once
// Functions with hand-picked first bytes, for detours on every kind of prologue. All take their
// argument in ecx and answer in eax (fastcall). The byte layout of each is in fixtures.cpp.
#include <cstdint>

#define FIXTURE(name) extern "C" int __attribute__((fastcall)) name(int x) asm("fixture_" #name)

FIXTURE(HotPatchable);            // 3x; mov edi,edi after int3 padding
FIXTURE(MovEdiNoPadding);         // 2x + 2; mov edi,edi with code before it
FIXTURE(PlainFrame);              // x + 7; push ebp / mov ebp,esp / lea
FIXTURE(ShortJmp);                // x + 2; jmp rel8 under the patch
FIXTURE(LongJmp);                 // x + 11; jmp rel32 to a body elsewhere
FIXTURE(CallFirst);               // x + 103; call rel32 first
FIXTURE(GetPc);                   // its own address + 5 (call $+5 / pop eax)
FIXTURE(JccShort);                // x ? x + 5 : 42; jz rel8 under the patch
FIXTURE(JccLong);                 // x ? x + 6 : 43; jz rel32 under the patch
FIXTURE(Jecxz);                   // x ? x + 9 : 44
FIXTURE(Loop);                    // x == 1 ? 99 : x
FIXTURE(SingleInstruction);       // x + 256; one six-byte instruction under the patch
FIXTURE(CrossesLine);             // x + 13; 60 bytes into a cache line
FIXTURE(CrossesLineSingle);       // x + 512; 60 bytes into a cache line, one instruction
FIXTURE(AtLineEnd);               // x + 17; last byte of a cache line
FIXTURE(TooShortRet);             // 0; xor eax,eax / ret, Neighbour follows at once
FIXTURE(Neighbour);               // x + 1
FIXTURE(TooShortJmp);             // x + 1; starts with a two-byte jmp
FIXTURE(Undecodable);             // never called: starts with an invalid instruction
FIXTURE(BranchBack);              // max(1, x); jl rel8 back into the first five bytes
FIXTURE(BranchBackLong);          // max(1, x); jl rel32 back into the first five bytes
FIXTURE(CopiedBranchInside);      // x + 2; jz from the first bytes into the first bytes

#undef FIXTURE

using FastFn = int(__attribute__((fastcall))*)(int);

inline std::uintptr_t AddressOf(FastFn fn) { return reinterpret_cast<std::uintptr_t>(fn); }
