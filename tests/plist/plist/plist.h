/* The part of libplist 2.7's interface that the profile reader uses, declared as libplist
 * documents it (include/plist/plist.h of 2.7.0). Debian 12 ships libplist 2.2, whose reader takes
 * three arguments and whose dates count from 2001; this header lets the newer prototypes be
 * compiled here, as a Mac with Homebrew's libplist compiles them. Declarations only. */
#ifndef TAVRO_TEST_PLIST_H
#define TAVRO_TEST_PLIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* plist_t;

typedef enum {
  PLIST_NONE = -1,
  PLIST_BOOLEAN,
  PLIST_INT,
  PLIST_REAL,
  PLIST_STRING,
  PLIST_ARRAY,
  PLIST_DICT,
  PLIST_DATE,
  PLIST_DATA,
  PLIST_KEY,
  PLIST_UID,
  PLIST_NULL,
} plist_type;

typedef enum {
  PLIST_ERR_SUCCESS = 0,
  PLIST_ERR_INVALID_ARG = -1,
  PLIST_ERR_FORMAT = -2,
  PLIST_ERR_PARSE = -3,
  PLIST_ERR_NO_MEM = -4,
  PLIST_ERR_IO = -5,
  PLIST_ERR_UNKNOWN = -255
} plist_err_t;

typedef enum {
  PLIST_FORMAT_NONE = 0,
  PLIST_FORMAT_XML = 1,
  PLIST_FORMAT_BINARY = 2,
  PLIST_FORMAT_JSON = 3,
  PLIST_FORMAT_OSTEP = 4,
  PLIST_FORMAT_PRINT = 10,
  PLIST_FORMAT_LIMD = 11,
  PLIST_FORMAT_PLUTIL = 12,
} plist_format_t;

void plist_free(plist_t plist);
plist_type plist_get_node_type(plist_t node);
plist_t plist_dict_get_item(plist_t node, const char* key);
uint32_t plist_array_get_size(plist_t node);
plist_t plist_array_get_item(plist_t node, uint32_t n);
void plist_get_string_val(plist_t node, char** val);
void plist_get_unix_date_val(plist_t node, int64_t* sec);
__attribute__((deprecated("use plist_get_unix_date_val instead"))) void plist_get_date_val(
    plist_t node, int32_t* sec, int32_t* usec);
plist_err_t plist_from_memory(const char* plist_data, uint32_t length, plist_t* plist,
                              plist_format_t* format);

#ifdef __cplusplus
}
#endif

#endif
