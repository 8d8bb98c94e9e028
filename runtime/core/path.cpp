/*
 * Rewrites each backslash byte of a program path as a forward slash, in place.
 */
#include "runtime/core/path.h"

#include "runtime/core/string_engine.h"

uint8_t* path_to_host(StringDescriptor* s) {
  for (int32_t i = 0; i < s->length; i++)
    if (s->data[i] == '\\') s->data[i] = '/';
  return s->data;
}
