/** @file
 * The print hook: every line the SDK libraries would write to the console
 * (port messages, HTTP/2 frame traces, the face SDK's console logger) goes
 * through one function that the application may replace.
 *
 * Install a hook once at start-up, before any other SDK call, or at a moment
 * when no SDK call runs: the hook and its user pointer are two words, and a
 * thread printing during the change may pair the old hook with the new user
 * pointer. The hook may be called from every SDK thread at once; it must not
 * call back into the SDK. */
#ifndef VEXA_PRINT_H
#define VEXA_PRINT_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The default hook writes a text of this stream to standard output. */
#define VEXA_PRINT_STDOUT (1)
/** The default hook writes a text of this stream to standard error. */
#define VEXA_PRINT_STDERR (2)

/** Receives one finished text of len bytes (not terminated by the SDK's
 * contract, though it is in practice) and the stream the default would use. */
typedef void (*vexa_print_hook_t)(void *user, int32_t stream, const char *text, uint32_t len);

/** Replaces the print hook; a null hook restores the default, which writes
 * each text to standard output or standard error as `stream` says.
 * @param hook the new hook, or null for the default
 * @param user handed to every call of the hook
 */
void vexa_set_print_hook(vexa_print_hook_t hook, void *user);

/** A hook that drops every text: vexa_set_print_hook(vexa_print_discard, NULL).
 * @param user not used
 * @param stream not used
 * @param text not used
 * @param len not used
 */
void vexa_print_discard(void *user, int32_t stream, const char *text, uint32_t len);

/** Hands len bytes of text to the hook.
 * @param stream VEXA_PRINT_STDOUT or VEXA_PRINT_STDERR
 * @param text the bytes
 * @param len their count
 */
void vexa_print(int32_t stream, const char *text, uint32_t len);

/** printf through the hook (stream VEXA_PRINT_STDOUT). Texts longer than a
 * small stack buffer are formatted into a block from the portfile when one
 * is installed, else cut.
 * @param format printf format, followed by its arguments
 */
void vexa_printf(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
/** As vexa_printf, with the arguments as a va_list.
 * @param format printf format
 * @param ap its arguments
 */
void vexa_vprintf(const char *format, va_list ap);

/** perror through the hook (stream VEXA_PRINT_STDERR): "text: " and the
 * text of the current errno, then a newline.
 * @param text the prefix
 */
void vexa_perror(const char *text);

#ifdef __cplusplus
}
#endif

#endif
