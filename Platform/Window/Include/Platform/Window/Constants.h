/*
 * Gives window code and the programs that use it one shared set of compile-time numbers, from
 * messages and styles to error codes. Some families are plain numbers to compare for equality,
 * others are bits to combine, and a few hold small numbered fields under a mask. Families reuse
 * each other's values, so a constant means something only with the parameter or message it belongs
 * to. The layout code reads the style bits to size frames, answers with hit codes and uses the
 * metric numbers as table indexes, so a changed value is felt in several places at once. Being
 * inline constexpr, each constant is one entity across all source files.
 */
#pragma once
// Message numbers, style bits, hit codes, commands, metrics, colours, keys
// and error codes of the window layer, with the values programs of the
// original platform use.

#include <cstdint>

#include "Platform/Window/Types.h"

namespace Platform::Window {

// ---- Messages ------------------------------------------------------------

inline constexpr uint32_t WM_NULL = 0x0000;
inline constexpr uint32_t WM_CREATE = 0x0001;
inline constexpr uint32_t WM_DESTROY = 0x0002;
inline constexpr uint32_t WM_MOVE = 0x0003;
inline constexpr uint32_t WM_SIZE = 0x0005;
inline constexpr uint32_t WM_ACTIVATE = 0x0006;
inline constexpr uint32_t WM_SETFOCUS = 0x0007;
inline constexpr uint32_t WM_KILLFOCUS = 0x0008;
inline constexpr uint32_t WM_ENABLE = 0x000A;
inline constexpr uint32_t WM_SETREDRAW = 0x000B;
inline constexpr uint32_t WM_SETTEXT = 0x000C;
inline constexpr uint32_t WM_GETTEXT = 0x000D;
inline constexpr uint32_t WM_GETTEXTLENGTH = 0x000E;
inline constexpr uint32_t WM_PAINT = 0x000F;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_ERASEBKGND = 0x0014;
inline constexpr uint32_t WM_SYSCOLORCHANGE = 0x0015;
// ShowWindow sends it with 1 before showing and 0 before hiding. SetWindowPosition called directly
// with SWP_SHOWWINDOW or SWP_HIDEWINDOW does not send it.
inline constexpr uint32_t WM_SHOWWINDOW = 0x0018;
inline constexpr uint32_t WM_ACTIVATEAPP = 0x001C;
inline constexpr uint32_t WM_CANCELMODE = 0x001F;
inline constexpr uint32_t WM_SETCURSOR = 0x0020;
inline constexpr uint32_t WM_MOUSEACTIVATE = 0x0021;
// Sent by Maximize with a filled MINMAXINFO that the window may edit. Only the maximised size and
// position are used there.
inline constexpr uint32_t WM_GETMINMAXINFO = 0x0024;
inline constexpr uint32_t WM_NEXTDLGCTL = 0x0028;
inline constexpr uint32_t WM_DRAWITEM = 0x002B;
inline constexpr uint32_t WM_MEASUREITEM = 0x002C;
inline constexpr uint32_t WM_SETFONT = 0x0030;
inline constexpr uint32_t WM_GETFONT = 0x0031;
// The lParam points to a WINDOWPOS the receiver may change; SetWindowPosition goes on with the
// changed values.
inline constexpr uint32_t WM_WINDOWPOSCHANGING = 0x0046;
// Carries the values as stored, after the window's changes and the limits on its size. It goes out
// even when nothing moved.
inline constexpr uint32_t WM_WINDOWPOSCHANGED = 0x0047;
inline constexpr uint32_t WM_NOTIFY = 0x004E;
inline constexpr uint32_t WM_CONTEXTMENU = 0x007B;
inline constexpr uint32_t WM_STYLECHANGING = 0x007C;
inline constexpr uint32_t WM_STYLECHANGED = 0x007D;
inline constexpr uint32_t WM_GETICON = 0x007F;
inline constexpr uint32_t WM_SETICON = 0x0080;
inline constexpr uint32_t WM_NCCREATE = 0x0081;
inline constexpr uint32_t WM_NCDESTROY = 0x0082;
// Sent with wParam 1 when the size changes or SWP_FRAMECHANGED is given. The first rectangle goes
// in as the window and must come back as the client area.
inline constexpr uint32_t WM_NCCALCSIZE = 0x0083;
// The answer is one of the HT codes below; DefaultHitTest computes them from the layout.
inline constexpr uint32_t WM_NCHITTEST = 0x0084;
inline constexpr uint32_t WM_NCPAINT = 0x0085;
inline constexpr uint32_t WM_NCACTIVATE = 0x0086;
inline constexpr uint32_t WM_GETDLGCODE = 0x0087;
// The non-client mouse messages run in the same order as the client ones, 0x0160 lower:
// WM_LBUTTONDOWN 0x0201 less 0x0160 is 0x00A1. Code that turns one kind into the other can rely on
// that distance up to the middle button's double click.
inline constexpr uint32_t WM_NCMOUSEMOVE = 0x00A0;
inline constexpr uint32_t WM_NCLBUTTONDOWN = 0x00A1;
inline constexpr uint32_t WM_NCLBUTTONUP = 0x00A2;
inline constexpr uint32_t WM_NCLBUTTONDBLCLK = 0x00A3;
inline constexpr uint32_t WM_NCRBUTTONDOWN = 0x00A4;
inline constexpr uint32_t WM_NCRBUTTONUP = 0x00A5;
inline constexpr uint32_t WM_NCRBUTTONDBLCLK = 0x00A6;
inline constexpr uint32_t WM_NCMBUTTONDOWN = 0x00A7;
inline constexpr uint32_t WM_NCMBUTTONUP = 0x00A8;
inline constexpr uint32_t WM_NCMBUTTONDBLCLK = 0x00A9;
// The system variants lie 4 higher, in the same order: down 0x0100 and 0x0104, up 0x0101 and
// 0x0105, character 0x0102 and 0x0106.
inline constexpr uint32_t WM_KEYDOWN = 0x0100;
inline constexpr uint32_t WM_KEYUP = 0x0101;
inline constexpr uint32_t WM_CHAR = 0x0102;
inline constexpr uint32_t WM_SYSKEYDOWN = 0x0104;
inline constexpr uint32_t WM_SYSKEYUP = 0x0105;
inline constexpr uint32_t WM_SYSCHAR = 0x0106;
inline constexpr uint32_t WM_INITDIALOG = 0x0110;
inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uint32_t WM_SYSCOMMAND = 0x0112;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_HSCROLL = 0x0114;
// The low word of wParam is one of the SB_ action codes and the high word a position, which limits
// a position sent this way to 16 bits.
inline constexpr uint32_t WM_VSCROLL = 0x0115;
// Sent before a popup menu (the system menu included, with a high word of
// lParam of 1) opens, so its owner can change the items. The installer's
// skinned dialogs handle it under this number.
inline constexpr uint32_t WM_INITMENUPOPUP = 0x0116;
inline constexpr uint32_t WM_MENUSELECT = 0x011F;
inline constexpr uint32_t WM_ENTERIDLE = 0x0121;
// The seven colour messages have consecutive numbers, 0x0132 to 0x0138, so a range test catches
// them all.
inline constexpr uint32_t WM_CTLCOLORMSGBOX = 0x0132;
inline constexpr uint32_t WM_CTLCOLOREDIT = 0x0133;
inline constexpr uint32_t WM_CTLCOLORLISTBOX = 0x0134;
inline constexpr uint32_t WM_CTLCOLORBTN = 0x0135;
inline constexpr uint32_t WM_CTLCOLORDLG = 0x0136;
inline constexpr uint32_t WM_CTLCOLORSCROLLBAR = 0x0137;
inline constexpr uint32_t WM_CTLCOLORSTATIC = 0x0138;
inline constexpr uint32_t WM_MOUSEMOVE = 0x0200;
// Each button has three numbers in the order down, up, double click: left from 0x0201, right from
// 0x0204, middle from 0x0207.
inline constexpr uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr uint32_t WM_LBUTTONUP = 0x0202;
inline constexpr uint32_t WM_LBUTTONDBLCLK = 0x0203;
inline constexpr uint32_t WM_RBUTTONDOWN = 0x0204;
inline constexpr uint32_t WM_RBUTTONUP = 0x0205;
inline constexpr uint32_t WM_RBUTTONDBLCLK = 0x0206;
inline constexpr uint32_t WM_MBUTTONDOWN = 0x0207;
inline constexpr uint32_t WM_MBUTTONUP = 0x0208;
inline constexpr uint32_t WM_MBUTTONDBLCLK = 0x0209;
inline constexpr uint32_t WM_MOUSEWHEEL = 0x020A;
inline constexpr uint32_t WM_PARENTNOTIFY = 0x0210;
inline constexpr uint32_t WM_ENTERMENULOOP = 0x0211;
inline constexpr uint32_t WM_EXITMENULOOP = 0x0212;
inline constexpr uint32_t WM_SIZING = 0x0214;
inline constexpr uint32_t WM_CAPTURECHANGED = 0x0215;
inline constexpr uint32_t WM_MOVING = 0x0216;
inline constexpr uint32_t WM_DEVICECHANGE = 0x0219;
inline constexpr uint32_t WM_ENTERSIZEMOVE = 0x0231;
inline constexpr uint32_t WM_EXITSIZEMOVE = 0x0232;
// Hover and leave come in pairs, with the non-client number one below the client one.
inline constexpr uint32_t WM_NCMOUSEHOVER = 0x02A0;
inline constexpr uint32_t WM_MOUSEHOVER = 0x02A1;
inline constexpr uint32_t WM_NCMOUSELEAVE = 0x02A2;
inline constexpr uint32_t WM_MOUSELEAVE = 0x02A3;
inline constexpr uint32_t WM_PRINT = 0x0317;
inline constexpr uint32_t WM_PRINTCLIENT = 0x0318;
// From here up to WM_APP the numbers belong to the window class that defines them. The same number
// means different things to different classes; DM_GETDEFID, for one, is this very value.
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_APP = 0x8000;

// Bounds for filtering mouse messages, 0x0200 to 0x020A. The wheel is included; non-client, hover
// and leave messages lie outside.
inline constexpr uint32_t WM_MOUSEFIRST = WM_MOUSEMOVE;
inline constexpr uint32_t WM_MOUSELAST = WM_MOUSEWHEEL;
inline constexpr uint32_t WM_KEYFIRST = WM_KEYDOWN;
// Lies above WM_SYSCHAR, so the range also takes in 0x0107 to 0x0109, which have no name here.
inline constexpr uint32_t WM_KEYLAST = 0x0109;

// ---- Window styles ---------------------------------------------------------

inline constexpr uint32_t WS_OVERLAPPED = 0x00000000;
// WS_OVERLAPPED is zero, so no bit test can find it: a window is overlapped when neither this bit
// nor WS_CHILD is set.
inline constexpr uint32_t WS_POPUP = 0x80000000;
// The geometry code does not look at this bit to tell children from top-level windows; it asks
// whether the record has a parent.
inline constexpr uint32_t WS_CHILD = 0x40000000;
// A state as well as a style. Minimize and Maximize each set their own bit and clear the other's,
// and Restore clears both.
inline constexpr uint32_t WS_MINIMIZE = 0x20000000;
// Only the window's own wish to be seen. A child can carry it while a parent is hidden.
inline constexpr uint32_t WS_VISIBLE = 0x10000000;
// Hit testing treats it by level: a disabled child lets the point through to what is behind, while
// a disabled top-level window makes WindowFromPoint return null.
inline constexpr uint32_t WS_DISABLED = 0x08000000;
inline constexpr uint32_t WS_CLIPSIBLINGS = 0x04000000;
inline constexpr uint32_t WS_CLIPCHILDREN = 0x02000000;
inline constexpr uint32_t WS_MAXIMIZE = 0x01000000;
// The sum of the next two, 0x00800000 + 0x00400000. A test for a title bar has to compare with the
// full mask.
inline constexpr uint32_t WS_CAPTION = 0x00C00000;
inline constexpr uint32_t WS_BORDER = 0x00800000;
inline constexpr uint32_t WS_DLGFRAME = 0x00400000;
inline constexpr uint32_t WS_VSCROLL = 0x00200000;
inline constexpr uint32_t WS_HSCROLL = 0x00100000;
inline constexpr uint32_t WS_SYSMENU = 0x00080000;
// Beats the other frame styles when the thickness is chosen, and is what makes the edges answer
// with sizing codes while the window is not maximised.
inline constexpr uint32_t WS_THICKFRAME = 0x00040000;
// This bit and the next are used twice: on controls they mark groups and tab stops, and as
// WS_MINIMIZEBOX and WS_MAXIMIZEBOX they give a captioned window its buttons. Look at the kind of
// window before reading them.
inline constexpr uint32_t WS_GROUP = 0x00020000;
inline constexpr uint32_t WS_TABSTOP = 0x00010000;
inline constexpr uint32_t WS_MINIMIZEBOX = 0x00020000;
inline constexpr uint32_t WS_MAXIMIZEBOX = 0x00010000;
// Comes to 0x00CF0000. As WS_OVERLAPPED adds nothing, comparing with this mask says nothing about
// the window being a child or a popup.
inline constexpr uint32_t WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
// Comes to 0x80880000. It has WS_BORDER without WS_DLGFRAME, so there is no title bar, and the
// WS_SYSMENU in it gives no close button by itself.
inline constexpr uint32_t WS_POPUPWINDOW = WS_POPUP | WS_BORDER | WS_SYSMENU;

// Gives the dialog frame to a window without a thick one, and also removes the icon from the
// caption's left end.
inline constexpr uint32_t WS_EX_DLGMODALFRAME = 0x00000001;
inline constexpr uint32_t WS_EX_NOPARENTNOTIFY = 0x00000004;
// Kept in step with the order of windows: Reorder sets it for HWND_TOPMOST, clears it for
// HWND_NOTOPMOST and places ordinary windows behind those that have it.
inline constexpr uint32_t WS_EX_TOPMOST = 0x00000008;
inline constexpr uint32_t WS_EX_TRANSPARENT = 0x00000020;
// Switches the caption, and with it the caption buttons, to the small height.
inline constexpr uint32_t WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr uint32_t WS_EX_WINDOWEDGE = 0x00000100;
// Takes SM_CXEDGE and SM_CYEDGE off each side of the client area, where WS_EX_STATICEDGE takes
// only a border's width. With both set the two add up.
inline constexpr uint32_t WS_EX_CLIENTEDGE = 0x00000200;
inline constexpr uint32_t WS_EX_RIGHT = 0x00001000;
// Layout and scroll bar placement both read this bit, so they must agree on the side; it has no
// effect without WS_VSCROLL.
inline constexpr uint32_t WS_EX_LEFTSCROLLBAR = 0x00004000;
inline constexpr uint32_t WS_EX_CONTROLPARENT = 0x00010000;
inline constexpr uint32_t WS_EX_STATICEDGE = 0x00020000;
inline constexpr uint32_t WS_EX_APPWINDOW = 0x00040000;
// Has the same value as WS_DISABLED, so the style and extended style words must not be mixed up.
// Such a window is passed over when the next one to activate is searched for.
inline constexpr uint32_t WS_EX_NOACTIVATE = 0x08000000;

inline constexpr uint32_t CS_VREDRAW = 0x0001;
inline constexpr uint32_t CS_HREDRAW = 0x0002;
inline constexpr uint32_t CS_DBLCLKS = 0x0008;
inline constexpr uint32_t CS_OWNDC = 0x0020;
inline constexpr uint32_t CS_CLASSDC = 0x0040;
inline constexpr uint32_t CS_PARENTDC = 0x0080;
inline constexpr uint32_t CS_NOCLOSE = 0x0200;
inline constexpr uint32_t CS_SAVEBITS = 0x0800;
inline constexpr uint32_t CS_GLOBALCLASS = 0x4000;

// Window data indexes (GetWindowValue / SetWindowValue).
inline constexpr int32_t GWLP_WNDPROC = -4;
// The built-in fields have negative indexes, which leaves the offsets from 0 up for a window's
// extra bytes.
inline constexpr int32_t GWLP_HINSTANCE = -6;
inline constexpr int32_t GWLP_HWNDPARENT = -8;
inline constexpr int32_t GWLP_ID = -12;
inline constexpr int32_t GWL_STYLE = -16;
inline constexpr int32_t GWL_EXSTYLE = -20;
inline constexpr int32_t GWLP_USERDATA = -21;
// Older names for the same indexes, so both spellings reach the same field.
inline constexpr int32_t GWL_WNDPROC = GWLP_WNDPROC;
inline constexpr int32_t GWL_USERDATA = GWLP_USERDATA;
inline constexpr int32_t GWL_ID = GWLP_ID;
// Dialog windows: the message result, the dialog procedure, the user value.
inline constexpr int32_t DWLP_MSGRESULT = 0;
// Byte offsets into the extra bytes, eight apart to hold a 64-bit pointer or result each.
inline constexpr int32_t DWLP_DLGPROC = 8;
inline constexpr int32_t DWLP_USER = 16;
// A class for dialog windows needs at least this many extra bytes, which covers the three slots
// above.
inline constexpr int32_t DLGWINDOWEXTRA = 48;

// Class data indexes (GetClassValue / SetClassValue).
inline constexpr int32_t GCLP_MENUNAME = -8;
// Several of these numbers are also window indexes: -12 is the cursor here and GWLP_ID there, -16
// the module here and GWL_STYLE there. A wrong pairing of function and index therefore reaches
// another field without being noticed.
inline constexpr int32_t GCLP_HBRBACKGROUND = -10;
inline constexpr int32_t GCLP_HCURSOR = -12;
inline constexpr int32_t GCLP_HICON = -14;
inline constexpr int32_t GCLP_HMODULE = -16;
inline constexpr int32_t GCL_CBWNDEXTRA = -18;
inline constexpr int32_t GCL_CBCLSEXTRA = -20;
inline constexpr int32_t GCLP_WNDPROC = -24;
inline constexpr int32_t GCL_STYLE = -26;
inline constexpr int32_t GCLP_HICONSM = -34;

// Relations (GetRelatedWindow) and ancestors (GetAncestor).
inline constexpr uint32_t GW_HWNDFIRST = 0;
inline constexpr uint32_t GW_HWNDLAST = 1;
inline constexpr uint32_t GW_HWNDNEXT = 2;
inline constexpr uint32_t GW_HWNDPREV = 3;
inline constexpr uint32_t GW_OWNER = 4;
inline constexpr uint32_t GW_CHILD = 5;
inline constexpr uint32_t GW_ENABLEDPOPUP = 6;
// A number set of its own, though it looks like the GW_ one: 1 is the parent here and the last
// sibling there.
inline constexpr uint32_t GA_PARENT = 1;
inline constexpr uint32_t GA_ROOT = 2;
inline constexpr uint32_t GA_ROOTOWNER = 3;

// ChildWindowFromPoint flags.
inline constexpr uint32_t CWP_ALL = 0;
// Bits that combine: 1 and 2 together, 3, leave out hidden and disabled children. CWP_ALL is zero
// and means no filter.
inline constexpr uint32_t CWP_SKIPINVISIBLE = 1;
inline constexpr uint32_t CWP_SKIPDISABLED = 2;
inline constexpr uint32_t CWP_SKIPTRANSPARENT = 4;

// The most negative 32-bit value, -2147483648, which no sensible position or size uses. The
// literal does not fit a signed 32-bit number, hence the cast.
inline constexpr int32_t CW_USEDEFAULT = static_cast<int32_t>(0x80000000u);

// ---- Showing, positions, sizes --------------------------------------------

inline constexpr int32_t SW_HIDE = 0;
inline constexpr int32_t SW_SHOWNORMAL = 1;
// The same value as SW_SHOWNORMAL, as SW_MAXIMIZE is the same as SW_SHOWMAXIMIZED. A switch can
// name only one of each pair.
inline constexpr int32_t SW_NORMAL = 1;
inline constexpr int32_t SW_SHOWMINIMIZED = 2;
inline constexpr int32_t SW_SHOWMAXIMIZED = 3;
inline constexpr int32_t SW_MAXIMIZE = 3;
// Treated like SW_SHOWNA by ShowWindow: the window appears, keeps its size state and does not take
// the foreground.
inline constexpr int32_t SW_SHOWNOACTIVATE = 4;
inline constexpr int32_t SW_SHOW = 5;
// The only minimising command after which ShowWindow activates another window, if this one was in
// the foreground.
inline constexpr int32_t SW_MINIMIZE = 6;
inline constexpr int32_t SW_SHOWMINNOACTIVE = 7;
inline constexpr int32_t SW_SHOWNA = 8;
// Shares its path with SW_SHOWNORMAL and SW_SHOWDEFAULT: leave the minimised or maximised state,
// then show and activate.
inline constexpr int32_t SW_RESTORE = 9;
inline constexpr int32_t SW_SHOWDEFAULT = 10;

// The first bits switch things off, so a call with no flags moves, sizes and reorders. A caller
// that wants one of these has to exclude the others.
inline constexpr uint32_t SWP_NOSIZE = 0x0001;
inline constexpr uint32_t SWP_NOMOVE = 0x0002;
inline constexpr uint32_t SWP_NOZORDER = 0x0004;
// Stores the new position without invalidating the window or its parent. Together with
// SWP_FRAMECHANGED the frame is still marked for painting.
inline constexpr uint32_t SWP_NOREDRAW = 0x0008;
inline constexpr uint32_t SWP_NOACTIVATE = 0x0010;
// Forces a new client area even when the size stays the same. It is needed after a style change
// that alters the frame, or the old client rectangle would remain.
inline constexpr uint32_t SWP_FRAMECHANGED = 0x0020;
// This and SWP_HIDEWINDOW are dropped when the window is already in that state, so no second show
// or hide is reported.
inline constexpr uint32_t SWP_SHOWWINDOW = 0x0040;
inline constexpr uint32_t SWP_HIDEWINDOW = 0x0080;
inline constexpr uint32_t SWP_NOCOPYBITS = 0x0100;
inline constexpr uint32_t SWP_NOOWNERZORDER = 0x0200;
// Skips WM_WINDOWPOSCHANGING only. The message about the finished change is still sent.
inline constexpr uint32_t SWP_NOSENDCHANGING = 0x0400;
// Set by the layer in WM_WINDOWPOSCHANGED: the client area kept its size or place.
inline constexpr uint32_t SWP_NOCLIENTSIZE = 0x0800;
// The place is judged in the parent's coordinates, so moving the whole window leaves this bit
// unset.
inline constexpr uint32_t SWP_NOCLIENTMOVE = 0x1000;
inline constexpr uint32_t SWP_DEFERERASE = 0x2000;

inline constexpr uint32_t SIZE_RESTORED = 0;
inline constexpr uint32_t SIZE_MINIMIZED = 1;
inline constexpr uint32_t SIZE_MAXIMIZED = 2;

// Edges in WM_SIZING.
inline constexpr uint32_t WMSZ_LEFT = 1;
// A corner is the sum of its two edges: top 3 plus left 1 is 4, bottom 6 plus right 2 is 8. Each
// value is also its hit code less 9, so HTBOTTOMRIGHT 17 gives 8.
inline constexpr uint32_t WMSZ_RIGHT = 2;
inline constexpr uint32_t WMSZ_TOP = 3;
inline constexpr uint32_t WMSZ_TOPLEFT = 4;
inline constexpr uint32_t WMSZ_TOPRIGHT = 5;
inline constexpr uint32_t WMSZ_BOTTOM = 6;
inline constexpr uint32_t WMSZ_BOTTOMLEFT = 7;
inline constexpr uint32_t WMSZ_BOTTOMRIGHT = 8;

inline constexpr uint32_t WA_INACTIVE = 0;
inline constexpr uint32_t WA_ACTIVE = 1;
inline constexpr uint32_t WA_CLICKACTIVE = 2;

inline constexpr LRESULT MA_ACTIVATE = 1;
inline constexpr LRESULT MA_ACTIVATEANDEAT = 2;
inline constexpr LRESULT MA_NOACTIVATE = 3;
inline constexpr LRESULT MA_NOACTIVATEANDEAT = 4;

inline constexpr uint32_t ICON_SMALL = 0;
inline constexpr uint32_t ICON_BIG = 1;
inline constexpr uint32_t ICON_SMALL2 = 2;

// RedrawWindow flags.
inline constexpr uint32_t RDW_INVALIDATE = 0x0001;
inline constexpr uint32_t RDW_INTERNALPAINT = 0x0002;
inline constexpr uint32_t RDW_ERASE = 0x0004;
// Several flags have an opposite: invalidate and validate, erase and no erase, frame and no frame,
// all children and no children. A call should give at most one of each pair.
inline constexpr uint32_t RDW_VALIDATE = 0x0008;
inline constexpr uint32_t RDW_NOERASE = 0x0020;
inline constexpr uint32_t RDW_NOCHILDREN = 0x0040;
inline constexpr uint32_t RDW_ALLCHILDREN = 0x0080;
inline constexpr uint32_t RDW_UPDATENOW = 0x0100;
inline constexpr uint32_t RDW_ERASENOW = 0x0200;
inline constexpr uint32_t RDW_FRAME = 0x0400;
inline constexpr uint32_t RDW_NOFRAME = 0x0800;

// ---- Hit codes, system commands ------------------------------------------

inline constexpr LRESULT HTERROR = -2;
// The codes are signed because a window procedure returns them as its result, and two of them are
// negative. Comparing them as unsigned numbers would break range tests.
inline constexpr LRESULT HTTRANSPARENT = -1;
inline constexpr LRESULT HTNOWHERE = 0;
inline constexpr LRESULT HTCLIENT = 1;
// Also the answer for the whole of a minimised window, which has no client area.
inline constexpr LRESULT HTCAPTION = 2;
inline constexpr LRESULT HTSYSMENU = 3;
inline constexpr LRESULT HTGROWBOX = 4;
inline constexpr LRESULT HTMENU = 5;
inline constexpr LRESULT HTHSCROLL = 6;
inline constexpr LRESULT HTVSCROLL = 7;
inline constexpr LRESULT HTMINBUTTON = 8;
inline constexpr LRESULT HTMAXBUTTON = 9;
// The sizing codes from here to HTBOTTOMRIGHT are consecutive, 10 to 17, in the order of the WMSZ_
// edges, so a range test finds a sizing edge. DefaultHitTest gives them only for a thick frame
// that is not maximised.
inline constexpr LRESULT HTLEFT = 10;
inline constexpr LRESULT HTRIGHT = 11;
inline constexpr LRESULT HTTOP = 12;
inline constexpr LRESULT HTTOPLEFT = 13;
inline constexpr LRESULT HTTOPRIGHT = 14;
inline constexpr LRESULT HTBOTTOM = 15;
inline constexpr LRESULT HTBOTTOMLEFT = 16;
inline constexpr LRESULT HTBOTTOMRIGHT = 17;
// A part that belongs to the window but cannot be dragged to size it. It is also the fallback for
// edges and the corner between two scroll bars.
inline constexpr LRESULT HTBORDER = 18;
inline constexpr LRESULT HTCLOSE = 20;

// The low four bits of each command are zero. The platform may use them in the wParam of
// WM_SYSCOMMAND, so mask with 0xFFF0 before comparing.
inline constexpr uint32_t SC_SIZE = 0xF000;
inline constexpr uint32_t SC_MOVE = 0xF010;
inline constexpr uint32_t SC_MINIMIZE = 0xF020;
inline constexpr uint32_t SC_MAXIMIZE = 0xF030;
inline constexpr uint32_t SC_NEXTWINDOW = 0xF040;
inline constexpr uint32_t SC_CLOSE = 0xF060;
inline constexpr uint32_t SC_VSCROLL = 0xF070;
inline constexpr uint32_t SC_HSCROLL = 0xF080;
inline constexpr uint32_t SC_MOUSEMENU = 0xF090;
inline constexpr uint32_t SC_KEYMENU = 0xF100;
inline constexpr uint32_t SC_RESTORE = 0xF120;

// ---- Mouse and keys ---------------------------------------------------------

inline constexpr uint32_t MK_LBUTTON = 0x0001;
inline constexpr uint32_t MK_RBUTTON = 0x0002;
inline constexpr uint32_t MK_SHIFT = 0x0004;
inline constexpr uint32_t MK_CONTROL = 0x0008;
inline constexpr uint32_t MK_MBUTTON = 0x0010;

inline constexpr uint32_t TME_HOVER = 0x00000001;
inline constexpr uint32_t TME_LEAVE = 0x00000002;
inline constexpr uint32_t TME_NONCLIENT = 0x00000010;
inline constexpr uint32_t TME_QUERY = 0x40000000;
inline constexpr uint32_t TME_CANCEL = 0x80000000;
// All bits set, a marker and not a time: it asks for the system's hover time.
inline constexpr uint32_t HOVER_DEFAULT = 0xFFFFFFFF;

// The wheel distance of one notch. Finer devices send smaller amounts, so sum them up and act per
// 120: three messages of 40 make one notch.
inline constexpr int32_t WHEEL_DELTA = 120;

// Letters and digits are missing because their key codes equal their capital ASCII characters,
// such as 0x41 for A.
inline constexpr uint32_t VK_LBUTTON = 0x01;
inline constexpr uint32_t VK_RBUTTON = 0x02;
inline constexpr uint32_t VK_MBUTTON = 0x04;
inline constexpr uint32_t VK_BACK = 0x08;
inline constexpr uint32_t VK_TAB = 0x09;
inline constexpr uint32_t VK_RETURN = 0x0D;
inline constexpr uint32_t VK_SHIFT = 0x10;
inline constexpr uint32_t VK_CONTROL = 0x11;
// The Alt key.
inline constexpr uint32_t VK_MENU = 0x12;
inline constexpr uint32_t VK_CAPITAL = 0x14;
inline constexpr uint32_t VK_ESCAPE = 0x1B;
inline constexpr uint32_t VK_SPACE = 0x20;
inline constexpr uint32_t VK_PRIOR = 0x21;
inline constexpr uint32_t VK_NEXT = 0x22;
inline constexpr uint32_t VK_END = 0x23;
inline constexpr uint32_t VK_HOME = 0x24;
inline constexpr uint32_t VK_LEFT = 0x25;
inline constexpr uint32_t VK_UP = 0x26;
inline constexpr uint32_t VK_RIGHT = 0x27;
inline constexpr uint32_t VK_DOWN = 0x28;
inline constexpr uint32_t VK_INSERT = 0x2D;
inline constexpr uint32_t VK_DELETE = 0x2E;
// The function keys are consecutive, so F-n is 0x70 + n - 1: F4 is 0x73 and F12 is 0x7B.
inline constexpr uint32_t VK_F1 = 0x70;
inline constexpr uint32_t VK_F4 = 0x73;
inline constexpr uint32_t VK_F10 = 0x79;
inline constexpr uint32_t VK_F12 = 0x7B;
// Left and right versions come in pairs, left on the even number. They follow the order of the
// plain keys: shift 0x10 gives 0xA0, control 0x11 gives 0xA2, menu 0x12 gives 0xA4.
inline constexpr uint32_t VK_LSHIFT = 0xA0;
inline constexpr uint32_t VK_RSHIFT = 0xA1;
inline constexpr uint32_t VK_LCONTROL = 0xA2;
inline constexpr uint32_t VK_RCONTROL = 0xA3;
inline constexpr uint32_t VK_LMENU = 0xA4;
inline constexpr uint32_t VK_RMENU = 0xA5;
inline constexpr uint32_t VK_OEM_1 = 0xBA;
inline constexpr uint32_t VK_OEM_PLUS = 0xBB;
inline constexpr uint32_t VK_OEM_COMMA = 0xBC;
inline constexpr uint32_t VK_OEM_MINUS = 0xBD;
inline constexpr uint32_t VK_OEM_PERIOD = 0xBE;
inline constexpr uint32_t VK_OEM_2 = 0xBF;

// ---- Scroll bars --------------------------------------------------------------

inline constexpr int32_t SB_HORZ = 0;
// The first four SB_ values choose a bar, those after them name an action. They share numbers, so
// SB_VERT and SB_LINEDOWN are both 1 and only the parameter tells them apart.
inline constexpr int32_t SB_VERT = 1;
inline constexpr int32_t SB_CTL = 2;
inline constexpr int32_t SB_BOTH = 3;

inline constexpr uint32_t SB_LINEUP = 0;
// Vertical and horizontal names share their values; whether the message was WM_VSCROLL or
// WM_HSCROLL decides the direction.
inline constexpr uint32_t SB_LINELEFT = 0;
inline constexpr uint32_t SB_LINEDOWN = 1;
inline constexpr uint32_t SB_LINERIGHT = 1;
inline constexpr uint32_t SB_PAGEUP = 2;
inline constexpr uint32_t SB_PAGELEFT = 2;
inline constexpr uint32_t SB_PAGEDOWN = 3;
inline constexpr uint32_t SB_PAGERIGHT = 3;
// Comes with a position in the high word of wParam, unlike the line and page steps.
inline constexpr uint32_t SB_THUMBPOSITION = 4;
inline constexpr uint32_t SB_THUMBTRACK = 5;
inline constexpr uint32_t SB_TOP = 6;
inline constexpr uint32_t SB_BOTTOM = 7;
inline constexpr uint32_t SB_ENDSCROLL = 8;

inline constexpr uint32_t SIF_RANGE = 0x01;
inline constexpr uint32_t SIF_PAGE = 0x02;
inline constexpr uint32_t SIF_POS = 0x04;
inline constexpr uint32_t SIF_DISABLENOSCROLL = 0x08;
inline constexpr uint32_t SIF_TRACKPOS = 0x10;
// Comes to 0x17. SIF_DISABLENOSCROLL is left out, since it asks for a behaviour and does not name
// a field.
inline constexpr uint32_t SIF_ALL = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS;

// ---- Messages in a queue ------------------------------------------------------

inline constexpr uint32_t PM_NOREMOVE = 0;
inline constexpr uint32_t PM_REMOVE = 1;
inline constexpr uint32_t PM_NOYIELD = 2;

// ---- System metrics -------------------------------------------------------------

inline constexpr int32_t SM_CXSCREEN = 0;
// These numbers index the layer's metric table directly. CX names are widths and CY names heights;
// mixing them still compiles and shows only once the two values differ.
inline constexpr int32_t SM_CYSCREEN = 1;
inline constexpr int32_t SM_CXVSCROLL = 2;
inline constexpr int32_t SM_CYHSCROLL = 3;
inline constexpr int32_t SM_CYCAPTION = 4;
inline constexpr int32_t SM_CXBORDER = 5;
inline constexpr int32_t SM_CYBORDER = 6;
inline constexpr int32_t SM_CXDLGFRAME = 7;
inline constexpr int32_t SM_CYDLGFRAME = 8;
// The same two slots as SM_CXDLGFRAME and SM_CYDLGFRAME, so a value set under one name is read
// under the other.
inline constexpr int32_t SM_CXFIXEDFRAME = 7;
inline constexpr int32_t SM_CYFIXEDFRAME = 8;
inline constexpr int32_t SM_CYVTHUMB = 9;
inline constexpr int32_t SM_CXHTHUMB = 10;
inline constexpr int32_t SM_CXICON = 11;
inline constexpr int32_t SM_CYICON = 12;
inline constexpr int32_t SM_CXCURSOR = 13;
inline constexpr int32_t SM_CYCURSOR = 14;
inline constexpr int32_t SM_CYMENU = 15;
inline constexpr int32_t SM_CXFULLSCREEN = 16;
inline constexpr int32_t SM_CYFULLSCREEN = 17;
inline constexpr int32_t SM_MOUSEPRESENT = 19;
inline constexpr int32_t SM_CYVSCROLL = 20;
inline constexpr int32_t SM_CXHSCROLL = 21;
inline constexpr int32_t SM_SWAPBUTTON = 23;
inline constexpr int32_t SM_CXMIN = 28;
inline constexpr int32_t SM_CYMIN = 29;
inline constexpr int32_t SM_CXSIZE = 30;
inline constexpr int32_t SM_CYSIZE = 31;
inline constexpr int32_t SM_CXFRAME = 32;
inline constexpr int32_t SM_CYFRAME = 33;
// Second names for the slots of SM_CXFRAME and SM_CYFRAME.
inline constexpr int32_t SM_CXSIZEFRAME = 32;
inline constexpr int32_t SM_CYSIZEFRAME = 33;
inline constexpr int32_t SM_CXMINTRACK = 34;
inline constexpr int32_t SM_CYMINTRACK = 35;
inline constexpr int32_t SM_CXDOUBLECLK = 36;
inline constexpr int32_t SM_CYDOUBLECLK = 37;
inline constexpr int32_t SM_CMOUSEBUTTONS = 43;
inline constexpr int32_t SM_CXEDGE = 45;
inline constexpr int32_t SM_CYEDGE = 46;
// An upper bound for the caption icon, which shrinks to the caption's height if that is less.
inline constexpr int32_t SM_CXSMICON = 49;
inline constexpr int32_t SM_CYSMICON = 50;
inline constexpr int32_t SM_CYSMCAPTION = 51;
inline constexpr int32_t SM_CXMENUSIZE = 54;
inline constexpr int32_t SM_CYMENUSIZE = 55;
// The size a window is given by Minimize when it is parked off the screen.
inline constexpr int32_t SM_CXMINIMIZED = 57;
inline constexpr int32_t SM_CYMINIMIZED = 58;
inline constexpr int32_t SM_CXMAXTRACK = 59;
inline constexpr int32_t SM_CYMAXTRACK = 60;
inline constexpr int32_t SM_CXMAXIMIZED = 61;
inline constexpr int32_t SM_CYMAXIMIZED = 62;
inline constexpr int32_t SM_CXDRAG = 68;
inline constexpr int32_t SM_CYDRAG = 69;
inline constexpr int32_t SM_CXMENUCHECK = 71;
inline constexpr int32_t SM_CYMENUCHECK = 72;
inline constexpr int32_t SM_MOUSEWHEELPRESENT = 75;
inline constexpr int32_t SM_XVIRTUALSCREEN = 76;
inline constexpr int32_t SM_YVIRTUALSCREEN = 77;
inline constexpr int32_t SM_CXVIRTUALSCREEN = 78;
inline constexpr int32_t SM_CYVIRTUALSCREEN = 79;
inline constexpr int32_t SM_CMONITORS = 80;
// Not a platform index: the layer's own hover rectangle and times (exposed
// the same way so tests and the presenter can read them).
inline constexpr int32_t SM_CXMOUSEHOVER = 90;
inline constexpr int32_t SM_CYMOUSEHOVER = 91;
inline constexpr int32_t SM_MOUSEHOVERTIME = 92;
inline constexpr int32_t SM_DOUBLECLICKTIME = 93;
// The size of the index range. A new metric must stay below it; the highest in use is 93.
inline constexpr int32_t kSystemMetricCount = 100;

// ---- System colours ---------------------------------------------------------------

inline constexpr int32_t COLOR_SCROLLBAR = 0;
inline constexpr int32_t COLOR_BACKGROUND = 1;
// Another name for COLOR_BACKGROUND. The 3D names further down repeat button colours in the same
// way, so setting one sets the other.
inline constexpr int32_t COLOR_DESKTOP = 1;
inline constexpr int32_t COLOR_ACTIVECAPTION = 2;
inline constexpr int32_t COLOR_INACTIVECAPTION = 3;
inline constexpr int32_t COLOR_MENU = 4;
inline constexpr int32_t COLOR_WINDOW = 5;
inline constexpr int32_t COLOR_WINDOWFRAME = 6;
inline constexpr int32_t COLOR_MENUTEXT = 7;
inline constexpr int32_t COLOR_WINDOWTEXT = 8;
inline constexpr int32_t COLOR_CAPTIONTEXT = 9;
inline constexpr int32_t COLOR_ACTIVEBORDER = 10;
inline constexpr int32_t COLOR_INACTIVEBORDER = 11;
inline constexpr int32_t COLOR_APPWORKSPACE = 12;
inline constexpr int32_t COLOR_HIGHLIGHT = 13;
inline constexpr int32_t COLOR_HIGHLIGHTTEXT = 14;
inline constexpr int32_t COLOR_BTNFACE = 15;
inline constexpr int32_t COLOR_3DFACE = 15;
inline constexpr int32_t COLOR_BTNSHADOW = 16;
inline constexpr int32_t COLOR_3DSHADOW = 16;
inline constexpr int32_t COLOR_GRAYTEXT = 17;
inline constexpr int32_t COLOR_BTNTEXT = 18;
inline constexpr int32_t COLOR_INACTIVECAPTIONTEXT = 19;
inline constexpr int32_t COLOR_BTNHIGHLIGHT = 20;
inline constexpr int32_t COLOR_3DHIGHLIGHT = 20;
inline constexpr int32_t COLOR_3DDKSHADOW = 21;
inline constexpr int32_t COLOR_3DLIGHT = 22;
inline constexpr int32_t COLOR_INFOTEXT = 23;
inline constexpr int32_t COLOR_INFOBK = 24;
inline constexpr int32_t COLOR_HOTLIGHT = 26;
inline constexpr int32_t COLOR_MENUHILIGHT = 29;
inline constexpr int32_t COLOR_MENUBAR = 30;
// One more than the highest index, 30. The numbers 25, 27 and 28 have no name here but still fall
// inside the range.
inline constexpr int32_t kSystemColorCount = 31;

// ---- Dialogs, message boxes ------------------------------------------------------

inline constexpr uint32_t DS_ABSALIGN = 0x0001;
inline constexpr uint32_t DS_SYSMODAL = 0x0002;
inline constexpr uint32_t DS_3DLOOK = 0x0004;
inline constexpr uint32_t DS_FIXEDSYS = 0x0008;
inline constexpr uint32_t DS_NOFAILCREATE = 0x0010;
inline constexpr uint32_t DS_SETFONT = 0x0040;
inline constexpr uint32_t DS_MODALFRAME = 0x0080;
inline constexpr uint32_t DS_NOIDLEMSG = 0x0100;
inline constexpr uint32_t DS_SETFOREGROUND = 0x0200;
inline constexpr uint32_t DS_CONTROL = 0x0400;
inline constexpr uint32_t DS_CENTER = 0x0800;
inline constexpr uint32_t DS_CENTERMOUSE = 0x1000;
// Comes to 0x0048. Compare with the full mask, since a dialog with only DS_SETFONT shares one of
// the two bits.
inline constexpr uint32_t DS_SHELLFONT = DS_SETFONT | DS_FIXEDSYS;

// These reuse the private range from WM_USER, so they have this meaning only when sent to a
// dialog.
inline constexpr uint32_t DM_GETDEFID = WM_USER + 0;
inline constexpr uint32_t DM_SETDEFID = WM_USER + 1;
inline constexpr uint32_t DM_REPOSITION = WM_USER + 2;
// Placed in the high word of the answer to DM_GETDEFID, with the button's identifier in the low
// word. It tells a real identifier from an empty answer.
inline constexpr uint16_t DC_HASDEFID = 0x534B;

inline constexpr LRESULT DLGC_WANTARROWS = 0x0001;
inline constexpr LRESULT DLGC_WANTTAB = 0x0002;
inline constexpr LRESULT DLGC_WANTALLKEYS = 0x0004;
// The same bit as DLGC_WANTALLKEYS, so an answer cannot say which of the two was meant.
inline constexpr LRESULT DLGC_WANTMESSAGE = 0x0004;
inline constexpr LRESULT DLGC_HASSETSEL = 0x0008;
inline constexpr LRESULT DLGC_DEFPUSHBUTTON = 0x0010;
inline constexpr LRESULT DLGC_UNDEFPUSHBUTTON = 0x0020;
inline constexpr LRESULT DLGC_RADIOBUTTON = 0x0040;
inline constexpr LRESULT DLGC_WANTCHARS = 0x0080;
inline constexpr LRESULT DLGC_STATIC = 0x0100;
inline constexpr LRESULT DLGC_BUTTON = 0x2000;

inline constexpr int32_t IDOK = 1;
inline constexpr int32_t IDCANCEL = 2;
inline constexpr int32_t IDABORT = 3;
inline constexpr int32_t IDRETRY = 4;
inline constexpr int32_t IDIGNORE = 5;
inline constexpr int32_t IDYES = 6;
inline constexpr int32_t IDNO = 7;
inline constexpr int32_t IDCLOSE = 8;

inline constexpr uint32_t MB_OK = 0x00000000;
// The button sets are numbers and not bits: MB_RETRYCANCEL is 5, which also contains the bits of
// MB_YESNO and MB_OKCANCEL. Mask with MB_TYPEMASK, then compare.
inline constexpr uint32_t MB_OKCANCEL = 0x00000001;
inline constexpr uint32_t MB_ABORTRETRYIGNORE = 0x00000002;
inline constexpr uint32_t MB_YESNOCANCEL = 0x00000003;
inline constexpr uint32_t MB_YESNO = 0x00000004;
inline constexpr uint32_t MB_RETRYCANCEL = 0x00000005;
inline constexpr uint32_t MB_ICONHAND = 0x00000010;
inline constexpr uint32_t MB_ICONERROR = 0x00000010;
inline constexpr uint32_t MB_ICONQUESTION = 0x00000020;
// Contains the bits of both MB_ICONHAND and MB_ICONQUESTION, so icons too are compared only after
// masking.
inline constexpr uint32_t MB_ICONEXCLAMATION = 0x00000030;
inline constexpr uint32_t MB_ICONWARNING = 0x00000030;
inline constexpr uint32_t MB_ICONASTERISK = 0x00000040;
inline constexpr uint32_t MB_ICONINFORMATION = 0x00000040;
inline constexpr uint32_t MB_DEFBUTTON1 = 0x00000000;
// Masked with MB_DEFMASK and shifted right by 8, this field is the default button counted from 0;
// here it is 1, the second button.
inline constexpr uint32_t MB_DEFBUTTON2 = 0x00000100;
inline constexpr uint32_t MB_DEFBUTTON3 = 0x00000200;
inline constexpr uint32_t MB_APPLMODAL = 0x00000000;
inline constexpr uint32_t MB_SYSTEMMODAL = 0x00001000;
inline constexpr uint32_t MB_TASKMODAL = 0x00002000;
inline constexpr uint32_t MB_SETFOREGROUND = 0x00010000;
inline constexpr uint32_t MB_TOPMOST = 0x00040000;
// The masks take a style apart into one hexadecimal digit each: 0x0134 is MB_YESNO, MB_ICONWARNING
// and the second button as default.
inline constexpr uint32_t MB_TYPEMASK = 0x0000000F;
inline constexpr uint32_t MB_ICONMASK = 0x000000F0;
inline constexpr uint32_t MB_DEFMASK = 0x00000F00;

// ---- Resources -----------------------------------------------------------------------

inline constexpr int32_t IDI_APPLICATION = 32512;
inline constexpr int32_t IDI_HAND = 32513;
// The pairs of equal numbers are two names for one picture, so a table keyed by them needs a
// single entry.
inline constexpr int32_t IDI_ERROR = 32513;
inline constexpr int32_t IDI_QUESTION = 32514;
inline constexpr int32_t IDI_EXCLAMATION = 32515;
inline constexpr int32_t IDI_WARNING = 32515;
inline constexpr int32_t IDI_ASTERISK = 32516;
inline constexpr int32_t IDI_INFORMATION = 32516;

// Cursors count from 32512 like the icons, so 32513 is the I-beam here and the error icon above.
// The number has to travel with the kind of image.
inline constexpr int32_t IDC_ARROW = 32512;
inline constexpr int32_t IDC_IBEAM = 32513;
inline constexpr int32_t IDC_WAIT = 32514;
inline constexpr int32_t IDC_CROSS = 32515;
inline constexpr int32_t IDC_SIZENWSE = 32642;
inline constexpr int32_t IDC_SIZENESW = 32643;
inline constexpr int32_t IDC_SIZEWE = 32644;
inline constexpr int32_t IDC_SIZENS = 32645;
inline constexpr int32_t IDC_SIZEALL = 32646;
inline constexpr int32_t IDC_HAND = 32649;

inline constexpr uint32_t IMAGE_BITMAP = 0;
inline constexpr uint32_t IMAGE_ICON = 1;
inline constexpr uint32_t IMAGE_CURSOR = 2;
inline constexpr uint32_t LR_DEFAULTCOLOR = 0x0000;
inline constexpr uint32_t LR_COPYRETURNORG = 0x0004;
inline constexpr uint32_t LR_DEFAULTSIZE = 0x0040;
// The handle belongs to the system's shared set, so the caller must not destroy it.
inline constexpr uint32_t LR_SHARED = 0x8000;

// ---- Errors left in the thread's last-error word -------------------------------------

inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
// Left by ShowWindow for a command it does not know, while its return value still tells the
// earlier visibility. The result alone does not show the failure.
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr uint32_t ERROR_INVALID_MENU_HANDLE = 1401;
inline constexpr uint32_t ERROR_TLW_WITH_WSCHILD = 1406;
inline constexpr uint32_t ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr uint32_t ERROR_WINDOW_OF_OTHER_THREAD = 1408;
inline constexpr uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr uint32_t ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr uint32_t ERROR_CLASS_HAS_WINDOWS = 1412;
inline constexpr uint32_t ERROR_INVALID_INDEX = 1413;
inline constexpr uint32_t ERROR_CONTROL_ID_NOT_FOUND = 1421;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

}  // namespace Platform::Window
