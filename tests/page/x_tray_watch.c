/* Stands in for the desktop's system tray on a bare X display (Xvfb has none) and reports
   what programs put on the screen, one line each on standard output, for the smoke test:
     ready                  the tray is in place
     tray <window> <pid>    a tray icon asked to dock
     map <window> <pid>     a window became visible
     sync <n>               the root window's _TOLVANE_SYNC property was set to n: every
                            window mapped before it was set has been reported
   <pid> is the window's _NET_WM_PID, 0 when it has none. Runs until killed. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>

#define SYSTEM_TRAY_REQUEST_DOCK 0

static int ignore_errors(Display* d, XErrorEvent* e) {
    (void)d;
    (void)e;
    return 0; /* a window may be gone by the time its pid is read */
}

static unsigned long pid_of(Display* d, Window w, Atom wm_pid) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = NULL;
    unsigned long pid = 0;
    if (XGetWindowProperty(d, w, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && type == XA_CARDINAL && format == 32 && count == 1)
        pid = *(unsigned long*)data;
    if (data) XFree(data);
    return pid;
}

int main(void) {
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "cannot open display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    char name[64];
    snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", screen);
    const Atom selection = XInternAtom(d, name, False);
    const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
    const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    const Atom sync = XInternAtom(d, "_TOLVANE_SYNC", False);

    XSelectInput(d, root, SubstructureNotifyMask | PropertyChangeMask);
    const Window tray = XCreateSimpleWindow(d, root, -1, -1, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, selection, tray, CurrentTime);
    if (XGetSelectionOwner(d, selection) != tray) {
        fprintf(stderr, "another tray owns %s\n", name);
        return 1;
    }
    /* Tells icons already waiting for a tray that one is here. */
    XEvent m = {0};
    m.xclient.type = ClientMessage;
    m.xclient.window = root;
    m.xclient.message_type = XInternAtom(d, "MANAGER", False);
    m.xclient.format = 32;
    m.xclient.data.l[0] = CurrentTime;
    m.xclient.data.l[1] = (long)selection;
    m.xclient.data.l[2] = (long)tray;
    XSendEvent(d, root, False, StructureNotifyMask, &m);
    XSync(d, False);
    printf("ready\n");
    fflush(stdout);

    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ClientMessage && e.xclient.message_type == opcode &&
            e.xclient.data.l[1] == SYSTEM_TRAY_REQUEST_DOCK) {
            const Window icon = (Window)e.xclient.data.l[2];
            printf("tray %lu %lu\n", (unsigned long)icon, pid_of(d, icon, wm_pid));
        } else if (e.type == MapNotify) {
            printf("map %lu %lu\n", (unsigned long)e.xmap.window, pid_of(d, e.xmap.window, wm_pid));
        } else if (e.type == PropertyNotify && e.xproperty.atom == sync && e.xproperty.state == PropertyNewValue) {
            printf("sync %lu\n", pid_of(d, root, sync));
        } else {
            continue;
        }
        fflush(stdout);
    }
}
