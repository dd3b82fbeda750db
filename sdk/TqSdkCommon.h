#pragma once

// Shared by the camera library declarations: C linkage and layout checks that hold in C and C++.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define TQ_EXTERN_C_BEGIN extern "C" {
#define TQ_EXTERN_C_END }
#define TQ_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TQ_EXTERN_C_BEGIN
#define TQ_EXTERN_C_END
#define TQ_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define TQ_ASSERT_OFFSET(type, field, off)                                                                             \
    TQ_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " must stay at offset " #off)
#define TQ_ASSERT_SIZE(type, size) TQ_STATIC_ASSERT(sizeof(type) == (size), #type " must be " #size " bytes")
