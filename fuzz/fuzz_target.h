#pragma once
// The entry point every fuzz target defines; libFuzzer and the corpus replay runner call it.

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
