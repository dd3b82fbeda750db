/* A second player with exactly the required functions of sdk/TqPlayer.h
   (sdk/required-functions.txt), built apart from ours: no frame sink and no decoder probe, so the
   station creates each player on its picture area's native window, an X window on $DISPLAY, and
   the player draws there itself, as a maker's player does. It decodes nothing and plays no
   sound: each video frame after the video decoder's set-up fills the whole window with one
   colour, red 0xD2, green the player's number, blue the frame count (mod 256), which the
   drop-in test reads back from the X server. Pixel values assume a 24-bit TrueColor visual. */
#include "sdk/TqPlayer.h"

#include <X11/Xlib.h>

#include <pthread.h>
#include <stdint.h>

#define TQ_EXPORT __attribute__((visibility("default")))

enum { kMaxPlayers = 255, kRed = 0xD2 };

typedef struct {
    Window window;
    GC gc;
    int videoReady;
    unsigned frames;
} Player;

/* Frames come on the stream client's threads, everything else on the station's window thread:
   every Xlib call is made under this lock, on the player's own connection. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static Display* display;
static Player players[kMaxPlayers];
static int playerCount;
static int (*previousErrorHandler)(Display*, XErrorEvent*);

/* A window that went away before its player is no reason to end the process, as Xlib's own
   handler would; errors of other connections go where they went before. */
static int OnXError(Display* from, XErrorEvent* error)
{
    if (from == display) {
        return 0;
    }
    return previousErrorHandler != NULL ? previousErrorHandler(from, error) : 0;
}

/* Called with the lock held. */
static Player* PlayerOf(int player)
{
    return player >= 1 && player <= playerCount ? &players[player - 1] : NULL;
}

TQ_EXPORT int TQ_PLAYER_Init(void)
{
    return 0;
}
TQ_EXPORT int TQ_PLAYER_CreatePlayer(void* window)
{
    const Window id = (Window)(uintptr_t)window;
    if (id == 0) {
        return -1;
    }
    pthread_mutex_lock(&lock);
    if (display == NULL) {
        display = XOpenDisplay(NULL);
        if (display != NULL) {
            previousErrorHandler = XSetErrorHandler(OnXError);
        }
    }
    if (display == NULL || playerCount == kMaxPlayers) {
        pthread_mutex_unlock(&lock);
        return -1;
    }
    Player* p = &players[playerCount];
    p->window = id;
    p->gc = XCreateGC(display, id, 0, NULL);
    p->videoReady = 0;
    p->frames = 0;
    const int handle = ++playerCount;
    pthread_mutex_unlock(&lock);
    return handle;
}
TQ_EXPORT int TQ_PLAYER_SetDecodeMode(int player, int mode)
{
    (void)mode;
    pthread_mutex_lock(&lock);
    const int result = PlayerOf(player) != NULL ? 0 : -1;
    pthread_mutex_unlock(&lock);
    return result;
}
TQ_EXPORT int TQ_PLAYER_SetupDecoder(int player, int media, const void* desc, int descSize, int reserved)
{
    (void)reserved;
    pthread_mutex_lock(&lock);
    Player* p = PlayerOf(player);
    int result = p != NULL && desc != NULL && descSize > 0 ? 0 : -1;
    if (result == 0 && media == TQ_MEDIA_VIDEO) {
        p->videoReady = 1;
    }
    pthread_mutex_unlock(&lock);
    return result;
}
TQ_EXPORT int TQ_PLAYER_DecodeFrame(int player, int media, const unsigned char* data, int size, const void* header,
                                    int headerSize)
{
    (void)header;
    (void)headerSize;
    if (data == NULL || size <= 0) {
        return -1;
    }
    pthread_mutex_lock(&lock);
    Player* p = PlayerOf(player);
    if (p == NULL || media != TQ_MEDIA_VIDEO || !p->videoReady) {
        pthread_mutex_unlock(&lock);
        return media == TQ_MEDIA_AUDIO && p != NULL ? 0 : -1;
    }
    ++p->frames;
    XSetForeground(display, p->gc, ((unsigned long)kRed << 16) | ((unsigned long)player << 8) | (p->frames & 0xFFu));
    XFillRectangle(display, p->window, p->gc, 0, 0, 0x7FFF, 0x7FFF); /* the server clips to the window */
    XFlush(display);
    pthread_mutex_unlock(&lock);
    return 0;
}
TQ_EXPORT int TQ_PLAYER_SetFullFillStatus(int player, int fullFill)
{
    (void)fullFill;
    pthread_mutex_lock(&lock);
    const int result = PlayerOf(player) != NULL ? 0 : -1;
    pthread_mutex_unlock(&lock);
    return result;
}
TQ_EXPORT int TQ_PLAYER_SetAudioOff(void)
{
    return 0;
}
TQ_EXPORT int TQ_PLAYER_CloseDecoder(int player, int media)
{
    pthread_mutex_lock(&lock);
    Player* p = PlayerOf(player);
    if (p != NULL && media == TQ_MEDIA_VIDEO) {
        p->videoReady = 0;
    }
    pthread_mutex_unlock(&lock);
    return p != NULL ? 0 : -1;
}
TQ_EXPORT int TQ_PLAYER_ReleaseAll(void)
{
    pthread_mutex_lock(&lock);
    for (int i = 0; i < playerCount; ++i) {
        XFreeGC(display, players[i].gc);
    }
    playerCount = 0;
    if (display != NULL) {
        /* back to the handler before ours, unless someone set another since */
        int (*const current)(Display*, XErrorEvent*) = XSetErrorHandler(previousErrorHandler);
        if (current != OnXError) {
            XSetErrorHandler(current);
        }
        XCloseDisplay(display);
        display = NULL;
    }
    pthread_mutex_unlock(&lock);
    return 0;
}
