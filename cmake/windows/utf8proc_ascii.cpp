// A stand-in for the few utf8proc functions that the text module calls, for
// the Windows cross build only: Debian ships utf8proc for Linux and without
// its source, so no Windows library can be built here.  It is exact for
// ASCII text.  Normalisation and case folding of any other text fail with
// utf8proc's own "not assigned" error, so nothing is ever silently mapped
// wrongly; case mapping and categories leave other characters as they are
// (an other letter).  The program that ships for Windows needs the real
// library.
#include <utf8proc.h>

#include <cstdlib>
#include <cstring>

extern "C" {

const char* utf8proc_errmsg(utf8proc_ssize_t errcode) {
    switch (errcode) {
    case UTF8PROC_ERROR_NOMEM:
        return "Memory for processing UTF-8 data could not be allocated.";
    case UTF8PROC_ERROR_NOTASSIGNED:
        return "This build handles only ASCII text in normalisation and case folding.";
    default:
        return "An unknown error occurred while processing UTF-8 data.";
    }
}

utf8proc_int32_t utf8proc_tolower(utf8proc_int32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

utf8proc_int32_t utf8proc_toupper(utf8proc_int32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

utf8proc_category_t utf8proc_category(utf8proc_int32_t c) {
    if (c < 0x20 || c == 0x7F) return UTF8PROC_CATEGORY_CC;
    if (c == ' ') return UTF8PROC_CATEGORY_ZS;
    if (c >= '0' && c <= '9') return UTF8PROC_CATEGORY_ND;
    if (c >= 'A' && c <= 'Z') return UTF8PROC_CATEGORY_LU;
    if (c >= 'a' && c <= 'z') return UTF8PROC_CATEGORY_LL;
    if (c < 0x80) return UTF8PROC_CATEGORY_PO;
    return UTF8PROC_CATEGORY_LO;
}

utf8proc_ssize_t utf8proc_map(const utf8proc_uint8_t* str, utf8proc_ssize_t strlen, utf8proc_uint8_t** dstptr,
                              utf8proc_option_t options) {
    *dstptr = nullptr;
    for (utf8proc_ssize_t i = 0; i < strlen; ++i)
        if (str[i] >= 0x80) return UTF8PROC_ERROR_NOTASSIGNED;
    auto* out = static_cast<utf8proc_uint8_t*>(std::malloc(static_cast<std::size_t>(strlen) + 1));
    if (!out) return UTF8PROC_ERROR_NOMEM;
    for (utf8proc_ssize_t i = 0; i < strlen; ++i) {
        utf8proc_uint8_t c = str[i];
        if ((options & UTF8PROC_CASEFOLD) && c >= 'A' && c <= 'Z') c = static_cast<utf8proc_uint8_t>(c - 'A' + 'a');
        out[i] = c;
    }
    out[strlen] = 0;
    *dstptr = out;
    return strlen;
}

}  // extern "C"
