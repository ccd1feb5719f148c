// The fixture functions of fixtures.h, byte by byte, so that the compiler cannot change their
// prologues. Argument in ecx, result in eax.
#include "fixtures.h"

// Each fixture macro emits a global label fixture_<name>, the symbol that fixtures.h binds each
// declaration to. The layout around the labels is part of the test. .balign 64 then .fill 16 of
// 0xcc puts sixteen int3 bytes before HotPatchable, while the five zero bytes before
// MovEdiNoPadding give it no such padding. .fill 60 after .balign 64 starts a function 60 bytes
// into a 64-byte line, so a five-byte patch has four bytes in one line and its fifth in the next;
// .fill 63 puts AtLineEnd on a line's last byte. In each rel32 operand, .long target - . - 4
// measures from the end of the four-byte field, the next instruction's address.
asm(R"(
    .macro fixture name
    .globl fixture_\name
fixture_\name:
    .endm

    .text
    .balign 64
    .fill 16, 1, 0xcc
    fixture HotPatchable
    .byte 0x8b, 0xff                # mov edi, edi
    .byte 0x55                      # push ebp
    .byte 0x89, 0xe5                # mov ebp, esp
    .byte 0x8d, 0x04, 0x49          # lea eax, [ecx + ecx*2]
    .byte 0x5d                      # pop ebp
    .byte 0xc3                      # ret

    .balign 16
    .byte 0x00, 0x00, 0x00, 0x00, 0x00
    fixture MovEdiNoPadding
    .byte 0x8b, 0xff                # mov edi, edi
    .byte 0x55                      # push ebp
    .byte 0x89, 0xe5                # mov ebp, esp
    .byte 0x8d, 0x44, 0x09, 0x02    # lea eax, [ecx + ecx + 2]
    .byte 0x5d                      # pop ebp
    .byte 0xc3                      # ret

    .balign 16
    fixture PlainFrame
    .byte 0x55                      # push ebp
    .byte 0x89, 0xe5                # mov ebp, esp
    .byte 0x8d, 0x41, 0x07          # lea eax, [ecx + 7]
    .byte 0x5d                      # pop ebp
    .byte 0xc3                      # ret

    .balign 16
    fixture ShortJmp
    .byte 0x8d, 0x41, 0x01          # lea eax, [ecx + 1]
    .byte 0xeb, 0x02                # jmp +2
    .byte 0xcc, 0xcc
    .byte 0x40                      # inc eax
    .byte 0xc3                      # ret

    .balign 16
    fixture LongJmp
    .byte 0xe9                      # jmp LongJmpBody
    .long fixture_LongJmpBody - . - 4

    .balign 16
    fixture CallFirst
    .byte 0xe8                      # call CallHelper
    .long fixture_CallHelper - . - 4
    .byte 0x83, 0xc0, 0x64          # add eax, 100
    .byte 0xc3                      # ret

    .balign 16
    fixture GetPc
    .byte 0xe8, 0x00, 0x00, 0x00, 0x00  # call $+5
    .byte 0x58                      # pop eax
    .byte 0xc3                      # ret

    .balign 16
    fixture JccShort
    .byte 0x85, 0xc9                # test ecx, ecx
    .byte 0x74, 0x08                # jz +8 (offset 12)
    .byte 0x8d, 0x41, 0x05          # lea eax, [ecx + 5]
    .byte 0xc3                      # ret
    .byte 0xcc, 0xcc, 0xcc, 0xcc
    .byte 0xb8, 0x2a, 0x00, 0x00, 0x00  # mov eax, 42
    .byte 0xc3                      # ret

    .balign 16
    fixture JccLong
    .byte 0x85, 0xc9                # test ecx, ecx
    .byte 0x0f, 0x84, 0x0c, 0x00, 0x00, 0x00  # jz +12 (offset 20)
    .byte 0x8d, 0x41, 0x06          # lea eax, [ecx + 6]
    .byte 0xc3                      # ret
    .byte 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc
    .byte 0xb8, 0x2b, 0x00, 0x00, 0x00  # mov eax, 43
    .byte 0xc3                      # ret

    .balign 16
    fixture Jecxz
    .byte 0xe3, 0x06                # jecxz +6 (offset 8)
    .byte 0x8d, 0x41, 0x09          # lea eax, [ecx + 9]
    .byte 0xc3                      # ret
    .byte 0xcc, 0xcc
    .byte 0xb8, 0x2c, 0x00, 0x00, 0x00  # mov eax, 44
    .byte 0xc3                      # ret

    .balign 16
    fixture Loop
    .byte 0xe2, 0x06                # loop +6 (offset 8)
    .byte 0xb8, 0x63, 0x00, 0x00, 0x00  # mov eax, 99
    .byte 0xc3                      # ret
    .byte 0x8d, 0x41, 0x01          # lea eax, [ecx + 1]
    .byte 0xc3                      # ret

    .balign 16
    fixture SingleInstruction
    .byte 0x8d, 0x81, 0x00, 0x01, 0x00, 0x00  # lea eax, [ecx + 256]
    .byte 0xc3                      # ret

    .balign 64
    .fill 60, 1, 0xcc
    fixture CrossesLine
    .byte 0x55                      # push ebp
    .byte 0x89, 0xe5                # mov ebp, esp
    .byte 0x8d, 0x41, 0x0d          # lea eax, [ecx + 13]
    .byte 0x5d                      # pop ebp
    .byte 0xc3                      # ret

    .balign 64
    .fill 60, 1, 0xcc
    fixture CrossesLineSingle
    .byte 0x8d, 0x81, 0x00, 0x02, 0x00, 0x00  # lea eax, [ecx + 512]
    .byte 0xc3                      # ret

    .balign 64
    .fill 63, 1, 0xcc
    fixture AtLineEnd
    .byte 0x8d, 0x41, 0x11          # lea eax, [ecx + 17]
    .byte 0x90, 0x90                # nop; nop
    .byte 0xc3                      # ret

    .balign 16
    fixture TooShortRet
    .byte 0x31, 0xc0                # xor eax, eax
    .byte 0xc3                      # ret
    fixture Neighbour
    .byte 0x8d, 0x41, 0x01          # lea eax, [ecx + 1]
    .byte 0xc3                      # ret

    .balign 16
    fixture TooShortJmp
    .byte 0xeb, 0x01                # jmp +1
    .byte 0xcc
    .byte 0x8d, 0x41, 0x01          # lea eax, [ecx + 1]
    .byte 0xc3                      # ret

    .balign 16
    fixture Undecodable
    .byte 0xff, 0xff, 0xff, 0xff, 0xff, 0xff
    .byte 0xc3

    .balign 16
    fixture BranchBack
    .byte 0x31, 0xc0                # xor eax, eax
    .byte 0x40                      # inc eax          (offset 2)
    .byte 0x39, 0xc8                # cmp eax, ecx
    .byte 0x7c, 0xfb                # jl offset 2
    .byte 0xc3                      # ret

    .balign 16
    fixture BranchBackLong
    .byte 0x31, 0xc0                # xor eax, eax
    .byte 0x40                      # inc eax          (offset 2)
    .byte 0x39, 0xc8                # cmp eax, ecx
    .byte 0x0f, 0x8c, 0xf7, 0xff, 0xff, 0xff  # jl offset 2
    .byte 0xc3                      # ret

    .balign 16
    fixture CopiedBranchInside
    .byte 0x85, 0xc9                # test ecx, ecx
    .byte 0x74, 0x00                # jz offset 4
    .byte 0x41                      # inc ecx          (offset 4)
    .byte 0x8d, 0x41, 0x01          # lea eax, [ecx + 1]
    .byte 0xc3                      # ret

    .balign 16
    fixture LongJmpBody
    .byte 0x8d, 0x41, 0x0b          # lea eax, [ecx + 11]
    .byte 0xc3                      # ret

    .balign 16
    fixture CallHelper
    .byte 0x8d, 0x41, 0x03          # lea eax, [ecx + 3]
    .byte 0xc3                      # ret
)");
