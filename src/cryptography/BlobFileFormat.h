#pragma once

// The 4-byte prefix in front of every blob file and message file: a version
// word, and from format version 2 on a check word, both little-endian.
//
//   word  = (version × Multiplier + Addend) mod 2^32
//   version = ((word − Addend) mod 2^32) div Multiplier
//   check = word XOR CheckMask
//
// The three values are part of the format every agent exchanges
// (docs/peer-constants.md): the version-1 word is 0x0BDB201C, and 4096 ×
// Multiplier stays below 2^32, so every version up to 4095 has a word and
// some words decode above 4095 (invalid). Every reader and writer of blob
// and message files takes them from here.

#include <QtGlobal>

namespace BlobFileFormat {

constexpr quint32 Addend = 0x0BCBD5E7u;
constexpr quint32 Multiplier = 0x000F4A35u;
constexpr quint32 CheckMask = 0x5A3C96E1u;
constexpr quint32 MaxVersion = 4095u;

constexpr quint32 versionWord(quint32 version)
{
    return quint32(version * Multiplier + Addend);
}

constexpr quint32 decodeVersion(quint32 word)
{
    return quint32(word - Addend) / Multiplier;
}

constexpr quint32 checkWord(quint32 word)
{
    return word ^ CheckMask;
}

static_assert(versionWord(1) == 0x0BDB201Cu, "the version-1 word is fixed by the format");
static_assert(decodeVersion(0x0BDB201Cu) == 1, "the version-1 word decodes as 1");
static_assert(quint64(MaxVersion + 1) * Multiplier <= (quint64(1) << 32),
    "every version up to 4095 needs its own word");

} // namespace BlobFileFormat
