#pragma once
// Marks what libstrova.so exports; everything else in the library is hidden.
#define STROVA_API __attribute__((visibility("default")))
