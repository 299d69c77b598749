/* Client interface of the Cofrex password vault: reads application properties. */
#ifndef COFREX_H
#define COFREX_H

#if defined(__GNUC__)
#define COFREX_API __attribute__((visibility("default")))
#else
#define COFREX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of cofrex_getProperty_blocking_s(). */
enum {
    COFREX_OK = 0,
    COFREX_E_NO_APPLICATION = 1, /* the vault holds no property of that application */
    COFREX_E_NO_PROPERTY = 2,    /* the application has no property of that name */
    COFREX_E_STORE_UNAVAILABLE = 3,
    COFREX_E_BAD_ARGUMENT = 4, /* a null or empty name, or a null out-parameter */
    COFREX_E_NO_MEMORY = 5,
    /* a write was interrupted in its commit, and only a caller who may write the store can roll
     * it back; until then the store cannot be read */
    COFREX_E_INTERRUPTED_WRITE = 6,
    COFREX_E_NO_STORE = 7,         /* no store configured: neither COFREX_STORE nor HOME is set */
    COFREX_E_CANNOT_OPEN_STORE = 8 /* the store's file cannot be opened (or made) */
};

/* Reads property `property` of application `app`, waiting while the vault is busy with a write.
 * On COFREX_OK, `*value` is a block from malloc of `*length` bytes followed by one zero byte,
 * which the caller releases with free(). On any other status `*value` is null and `*length` 0. */
COFREX_API unsigned int cofrex_getProperty_blocking_s(const char* app, const char* property,
                                                      char** value, int* length);

/* The text for `status`, a static string that the caller does not release; "unknown error" for a
 * code the vault does not know. */
COFREX_API const char* cofrex_get_ErrorMessage(unsigned int status);

#ifdef __cplusplus
}
#endif

#endif /* COFREX_H */
