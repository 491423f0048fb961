/* The "other application" of the lock tests: a small X client that shows
 * windows of each kind, reports every key, click and focus it gets, and does
 * what other clients can do to the shell's window. */
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

static Display *dpy;

static Atom atom(const char *name) { return XInternAtom(dpy, name, False); }

static void wm_message(Window w, const char *type, long a, long b, long c) {
  XEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = atom(type);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = a;
  ev.xclient.data.l[1] = b;
  ev.xclient.data.l[2] = c;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

/* window TITLE normal|above|override X Y W H: shows the window, then one line per event. */
static void run_window(char **argv) __attribute__((noreturn));
static void run_window(char **argv) {
  const char *title = argv[0], *mode = argv[1];
  XSetWindowAttributes a;
  memset(&a, 0, sizeof a);
  a.override_redirect = strcmp(mode, "override") == 0;
  a.background_pixel = WhitePixel(dpy, DefaultScreen(dpy));
  a.event_mask = KeyPressMask | ButtonPressMask | FocusChangeMask | StructureNotifyMask;
  Window w = XCreateWindow(dpy, DefaultRootWindow(dpy), atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), 0,
                           CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XStoreName(dpy, w, title);
  XWMHints hints = {.flags = InputHint, .input = True};
  XSetWMHints(dpy, w, &hints);
  if (strcmp(mode, "above") == 0) {
    Atom above = atom("_NET_WM_STATE_ABOVE");
    XChangeProperty(dpy, w, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace, (unsigned char *)&above, 1);
  }
  XMapRaised(dpy, w);
  XFlush(dpy);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    switch (ev.type) {
      case MapNotify:
        printf("ready %lu\n", (unsigned long)w);
        break;
      case KeyPress:
        printf("key %u\n", ev.xkey.keycode);
        break;
      case ButtonPress:
        printf("button %u\n", ev.xbutton.button);
        break;
      case FocusIn:
        if (ev.xfocus.mode == NotifyNormal || ev.xfocus.mode == NotifyWhileGrabbed) printf("focus-in\n");
        break;
      default:
        break;
    }
    fflush(stdout);
  }
}

/* probe: whether another client can take the keyboard and the pointer now (0 = it could). */
static int run_probe(void) {
  Window root = DefaultRootWindow(dpy);
  int k = XGrabKeyboard(dpy, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  int p = XGrabPointer(dpy, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
  if (k == GrabSuccess) XUngrabKeyboard(dpy, CurrentTime);
  if (p == GrabSuccess) XUngrabPointer(dpy, CurrentTime);
  printf("keyboard=%d pointer=%d\n", k, p);
  return 0;
}

/* breakers: how many key actions of the core keyboard's map break grabs ("Ungrab", "ClsGrb"). */
static int run_breakers(void) {
  XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask, XkbUseCoreKbd);
  int n = 0;
  for (int k = xkb->min_key_code; k <= xkb->max_key_code; ++k) {
    if (!XkbKeyHasActions(xkb, k)) continue;
    XkbAction *acts = XkbKeyActionsPtr(xkb, k);
    for (int i = 0; i < XkbKeyNumActions(xkb, k); ++i) {
      char text[8] = {0};
      memcpy(text, acts[i].any.data, 7);
      if (acts[i].type == XkbSA_XFree86Private && (strcasecmp(text, "Ungrab") == 0 || strcasecmp(text, "ClsGrb") == 0)) ++n;
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  printf("%d\n", n);
  return 0;
}

static int find_device(const char *name, int use) {
  int n = 0, id = -1;
  XIDeviceInfo *info = XIQueryDevice(dpy, XIAllDevices, &n);
  for (int i = 0; i < n; ++i)
    if (info[i].use == use && strcmp(info[i].name, name) == 0) id = info[i].deviceid;
  XIFreeDeviceInfo(info);
  return id;
}

/* master NAME: a second master keyboard. unmaster NAME: gone again.
 * masterkey NAME KEY+KEY..: the keys pressed together on that master's own XTEST keyboard. */
static int run_master(const char *name, int add) {
  char kbd[256];
  snprintf(kbd, sizeof kbd, "%s keyboard", name);
  if (add) {
    XIAddMasterInfo m = {.type = XIAddMaster, .name = (char *)name, .send_core = True, .enable = True};
    XIChangeHierarchy(dpy, (XIAnyHierarchyChangeInfo *)&m, 1);
    XSync(dpy, False);
    return find_device(kbd, XIMasterKeyboard) < 0;
  }
  int master = find_device(kbd, XIMasterKeyboard);
  if (master < 0) return 1;
  XIRemoveMasterInfo r = {.type = XIRemoveMaster, .deviceid = master, .return_mode = XIFloating};
  XIChangeHierarchy(dpy, (XIAnyHierarchyChangeInfo *)&r, 1);
  XSync(dpy, False);
  return 0;
}

static int run_master_keys(const char *name, char *combo) {
  char xtest[256];
  snprintf(xtest, sizeof xtest, "%s XTEST keyboard", name);
  int id = find_device(xtest, XISlaveKeyboard);
  XDevice *dev = id < 0 ? NULL : XOpenDevice(dpy, id);
  if (!dev) return 1;
  KeyCode codes[8];
  int n = 0;
  for (char *k = strtok(combo, "+"); k && n < 8; k = strtok(NULL, "+")) codes[n++] = XKeysymToKeycode(dpy, XStringToKeysym(k));
  for (int i = 0; i < n; ++i) XTestFakeDeviceKeyEvent(dpy, dev, codes[i], True, NULL, 0, CurrentTime);
  for (int i = n - 1; i >= 0; --i) XTestFakeDeviceKeyEvent(dpy, dev, codes[i], False, NULL, 0, CurrentTime);
  XSync(dpy, False);
  XCloseDevice(dpy, dev);
  return 0;
}

/* The child of the root window that holds w (a window manager's frame, or w itself). */
static Window top_of(Window w) {
  for (int depth = 0; w && depth < 64; ++depth) {
    Window root = 0, parent = 0, *children = NULL;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return 0;
}

/* stack MAIN WID..: each WID whose viewable window stands above MAIN's, one per line. */
static int run_stack(int argc, char **argv) {
  Window mine = top_of(strtoul(argv[0], NULL, 0));
  Window root = 0, parent = 0, *children = NULL;
  unsigned n = 0;
  if (!mine || !XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return 1;
  int at = -1;
  for (unsigned i = 0; i < n; ++i)
    if (children[i] == mine) at = (int)i;
  for (int k = 1; k < argc; ++k) {
    Window w = strtoul(argv[k], NULL, 0), top = top_of(w);
    XWindowAttributes a;
    if (!top || !XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) continue;
    for (unsigned i = (unsigned)(at + 1); at >= 0 && i < n; ++i)
      if (children[i] == top) printf("%s\n", argv[k]);
  }
  XFree(children);
  return 0;
}

static int parse_combo(char *combo, KeyCode *codes, int max) {
  int n = 0;
  for (char *k = strtok(combo, "+"); k && n < max; k = strtok(NULL, "+")) codes[n++] = XKeysymToKeycode(dpy, XStringToKeysym(k));
  return n;
}

static int ignore_errors(Display *d, XErrorEvent *e) {
  (void)d;
  (void)e;
  return 0;
}

/* burst KEY MS COMBO: presses KEY, then COMBO every 5 ms for MS milliseconds, as a
 * pupil would press a window manager's key straight after closing a menu. Between
 * them it presses Pause, which this client has bound as a window manager binds its
 * keys: a Pause that reaches it is a moment the keyboard was free. Prints
 * "free N" and the milliseconds after KEY at which each such Pause came. */
static int run_burst(char *key, int ms, char *combo) {
  KeyCode first = XKeysymToKeycode(dpy, XStringToKeysym(key)), codes[8];
  KeyCode pause = XKeysymToKeycode(dpy, XK_Pause);
  int n = parse_combo(combo, codes, 8);
  if (!first || !pause || n == 0) return 1;
  Window root = DefaultRootWindow(dpy);
  XSetErrorHandler(ignore_errors);
  XGrabKey(dpy, pause, AnyModifier, root, True, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  struct timespec t0, now;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  XTestFakeKeyEvent(dpy, first, True, CurrentTime);
  XTestFakeKeyEvent(dpy, first, False, CurrentTime);
  XSync(dpy, False);
  int free_count = 0;
  char at[4096] = "";
  for (int t = 0; t < ms; t += 5) {
    struct timespec pause_time = {0, 5000000};
    nanosleep(&pause_time, NULL);
    for (int i = 0; i < n; ++i) XTestFakeKeyEvent(dpy, codes[i], True, CurrentTime);
    for (int i = n - 1; i >= 0; --i) XTestFakeKeyEvent(dpy, codes[i], False, CurrentTime);
    XTestFakeKeyEvent(dpy, pause, True, CurrentTime);
    XTestFakeKeyEvent(dpy, pause, False, CurrentTime);
    /* The server answers the round trip after the events these keys made for this client. */
    XSync(dpy, False);
    clock_gettime(CLOCK_MONOTONIC, &now);
    int got = 0;
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == KeyPress && ev.xkey.keycode == pause) got = 1;
    }
    if (got) {
      long elapsed = (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
      size_t used = strlen(at);
      snprintf(at + used, sizeof at - used, " %ld", elapsed);
      ++free_count;
    }
  }
  XUngrabKey(dpy, pause, AnyModifier, root);
  printf("free %d%s\n", free_count, at);
  return 0;
}

int main(int argc, char **argv) {
  dpy = XOpenDisplay(NULL);
  if (!dpy || argc < 2) {
    fprintf(stderr, "usage: x11peer window|probe|burst|stack|raise|above|focus|activate|iconify|unmap|desktop|switch|master|unmaster ...\n");
    return 2;
  }
  const char *cmd = argv[1];
  Window w = argc > 2 ? strtoul(argv[2], NULL, 0) : 0;
  int rc = 0;
  if (strcmp(cmd, "window") == 0 && argc == 8) run_window(argv + 2); /* until killed */
  if (strcmp(cmd, "probe") == 0) rc = run_probe();
  else if (strcmp(cmd, "breakers") == 0) rc = run_breakers();
  else if (strcmp(cmd, "focus") == 0) XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  else if (strcmp(cmd, "activate") == 0) wm_message(w, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0);
  else if (strcmp(cmd, "iconify") == 0) XIconifyWindow(dpy, w, DefaultScreen(dpy));
  else if (strcmp(cmd, "unmap") == 0) XWithdrawWindow(dpy, w, DefaultScreen(dpy));
  else if (strcmp(cmd, "desktop") == 0 && argc == 4) wm_message(w, "_NET_WM_DESKTOP", atol(argv[3]), 2, 0);
  else if (strcmp(cmd, "burst") == 0 && argc == 5) rc = run_burst(argv[2], atoi(argv[3]), argv[4]);
  else if (strcmp(cmd, "stack") == 0 && argc >= 3) rc = run_stack(argc - 2, argv + 2);
  else if (strcmp(cmd, "raise") == 0) XRaiseWindow(dpy, w);
  else if (strcmp(cmd, "above") == 0) wm_message(w, "_NET_WM_STATE", 1, (long)atom("_NET_WM_STATE_ABOVE"), 1);
  else if (strcmp(cmd, "switch") == 0) wm_message(DefaultRootWindow(dpy), "_NET_CURRENT_DESKTOP", (long)w, CurrentTime, 0);
  else if (strcmp(cmd, "master") == 0 && argc == 3) rc = run_master(argv[2], 1);
  else if (strcmp(cmd, "unmaster") == 0 && argc == 3) rc = run_master(argv[2], 0);
  else if (strcmp(cmd, "masterkey") == 0 && argc == 4) rc = run_master_keys(argv[2], argv[3]);
  else rc = 2;
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return rc;
}
