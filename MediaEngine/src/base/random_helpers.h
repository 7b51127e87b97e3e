#pragma once
// Identifiers of the engine: UUID texts, random 32-bit values and random texts, all drawn from
// one process-wide cryptographic generator.
#include <cstddef>
#include <cstdint>
#include <string>

namespace strova {

class RandomGenerator;

// Replaces the process-wide generator with a fresh secure one.
void resetRandomGenerator();

bool initRandom(int seed);
bool initRandom(const void* seed, size_t length);

// A version-4 UUID text (36 characters); empty when the random source fails.
std::string createRandomUuidString();
uint32_t createRandomInt();
// Fails (false, empty output) when 256 is not a multiple of the alphabet's size.
bool createRandomString(size_t length, const std::string& alphabet, std::string* out);
std::string createRandomString(size_t length);
std::string createRandomString(size_t length, const std::string& alphabet);
bool createRandomData(size_t length, std::string* out);

extern const char kRandomAlphabet64[];

}  // namespace strova
