/*
 * Declares the vocabulary that programs and the controls share: class names, style bits, message
 * numbers, notification codes and the records those messages point at. Control goes down through
 * messages and comes back as notices to the parent; for custom drawing, the parent's return value
 * and the colours it writes into the record steer the painting. Painting and tests read a control
 * through the Get...View functions, which fill plain records owning their own strings and vectors.
 * The numbers and record layouts follow the Windows API, so changing a value or reordering a field
 * breaks callers that use the platform's numbers.
 */
#pragma once
// The standard controls as state and behaviour: static, button, progress
// bar, edit, rich text ("RichEdit20A"), report-view list with its header.
// Their painting is the drawing layer's (PaintControl); what they show is
// readable through their messages and the views below.
//
// "Button", "Static" and "Edit" always exist; the progress bar, list and
// header classes come with InitCommonControls, the rich text classes with
// LoadRichEditLibrary, as on the platform the programs were written for.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Graphics/Text.h"
#include "Platform/Window/Constants.h"
#include "Platform/Window/Types.h"

namespace Platform::Window {

inline constexpr char16_t kButtonClass[] = u"Button";
inline constexpr char16_t kStaticClass[] = u"Static";
inline constexpr char16_t kEditClass[] = u"Edit";
inline constexpr char16_t kProgressClass[] = u"msctls_progress32";
inline constexpr char16_t kRichEditClass[] = u"RichEdit20A";
inline constexpr char16_t kRichEditClassW[] = u"RichEdit20W";
inline constexpr char16_t kListViewClass[] = u"SysListView32";
inline constexpr char16_t kHeaderClass[] = u"SysHeader32";
// The string form of an integer atom: '#' followed by decimal 32768, which is 0x8000.
inline constexpr char16_t kMenuClass[] = u"#32768";

// Registers the progress bar, list and header classes.
bool InitCommonControls();
// Registers "RichEdit20A" and "RichEdit20W"; answers a module handle (never none).
HINSTANCE LoadRichEditLibrary();

// ---- Owner drawing ------------------------------------------------------------

inline constexpr uint32_t ODT_MENU = 1;
inline constexpr uint32_t ODT_LISTBOX = 2;
inline constexpr uint32_t ODT_COMBOBOX = 3;
inline constexpr uint32_t ODT_BUTTON = 4;
inline constexpr uint32_t ODT_STATIC = 5;
inline constexpr uint32_t ODT_LISTVIEW = 102;
inline constexpr uint32_t ODT_HEADER = 100;

// The actions are bits, so one draw request can carry a selection change and a focus change
// together: 0x0002 | 0x0004 = 0x0006.
inline constexpr uint32_t ODA_DRAWENTIRE = 0x0001;
inline constexpr uint32_t ODA_SELECT = 0x0002;
inline constexpr uint32_t ODA_FOCUS = 0x0004;

// Independent bits that describe the item at the moment of drawing. A pressed button with the
// focus has 0x0001 | 0x0010 = 0x0011.
inline constexpr uint32_t ODS_SELECTED = 0x0001;
inline constexpr uint32_t ODS_GRAYED = 0x0002;
inline constexpr uint32_t ODS_DISABLED = 0x0004;
inline constexpr uint32_t ODS_CHECKED = 0x0008;
inline constexpr uint32_t ODS_FOCUS = 0x0010;
inline constexpr uint32_t ODS_DEFAULT = 0x0020;
inline constexpr uint32_t ODS_HOTLIGHT = 0x0040;
inline constexpr uint32_t ODS_NOFOCUSRECT = 0x0200;

// ---- Buttons ----------------------------------------------------------------------

inline constexpr uint32_t BS_PUSHBUTTON = 0x0000;
// The button types up to BS_OWNERDRAW are numbers in the low four bits, not flags. Testing with &
// alone misfires: BS_AUTOCHECKBOX (3) contains the bits of both BS_DEFPUSHBUTTON (1) and
// BS_CHECKBOX (2).
inline constexpr uint32_t BS_DEFPUSHBUTTON = 0x0001;
inline constexpr uint32_t BS_CHECKBOX = 0x0002;
inline constexpr uint32_t BS_AUTOCHECKBOX = 0x0003;
inline constexpr uint32_t BS_RADIOBUTTON = 0x0004;
inline constexpr uint32_t BS_3STATE = 0x0005;
inline constexpr uint32_t BS_AUTO3STATE = 0x0006;
inline constexpr uint32_t BS_GROUPBOX = 0x0007;
inline constexpr uint32_t BS_AUTORADIOBUTTON = 0x0009;
inline constexpr uint32_t BS_OWNERDRAW = 0x000B;
// Isolates the type before comparing it. A flat automatic check box has style 0x8003, and 0x8003 &
// 0x000F = 3, which is BS_AUTOCHECKBOX.
inline constexpr uint32_t BS_TYPEMASK = 0x000F;
inline constexpr uint32_t BS_LEFTTEXT = 0x0020;
inline constexpr uint32_t BS_ICON = 0x0040;
inline constexpr uint32_t BS_BITMAP = 0x0080;
inline constexpr uint32_t BS_NOTIFY = 0x4000;
inline constexpr uint32_t BS_FLAT = 0x8000;

inline constexpr uint32_t BM_GETCHECK = 0x00F0;
inline constexpr uint32_t BM_SETCHECK = 0x00F1;
inline constexpr uint32_t BM_GETSTATE = 0x00F2;
inline constexpr uint32_t BM_SETSTATE = 0x00F3;
inline constexpr uint32_t BM_SETSTYLE = 0x00F4;
inline constexpr uint32_t BM_CLICK = 0x00F5;
inline constexpr uint32_t BM_GETIMAGE = 0x00F6;
inline constexpr uint32_t BM_SETIMAGE = 0x00F7;

// The check state is a number in the low two bits, while BST_PUSHED and BST_FOCUS are flags beside
// it. A state of 0x0005 is a checked button being held down, so comparing the whole state with
// BST_CHECKED would miss it.
inline constexpr uint32_t BST_UNCHECKED = 0x0000;
inline constexpr uint32_t BST_CHECKED = 0x0001;
inline constexpr uint32_t BST_INDETERMINATE = 0x0002;
inline constexpr uint32_t BST_PUSHED = 0x0004;
inline constexpr uint32_t BST_FOCUS = 0x0008;

// Button notices reach the parent in the high word of WM_COMMAND's wParam. BN_CLICKED is zero, as
// is that word for a menu command, so the two are told apart by lParam, which holds the control's
// handle for a button.
inline constexpr uint32_t BN_CLICKED = 0;
inline constexpr uint32_t BN_DOUBLECLICKED = 5;
inline constexpr uint32_t BN_SETFOCUS = 6;
inline constexpr uint32_t BN_KILLFOCUS = 7;

// ---- Statics ------------------------------------------------------------------------

inline constexpr uint32_t SS_LEFT = 0x0000;
// Static types are numbers in the low five bits, so they are compared after masking. SS_RIGHT (2)
// shares its bit with SS_BITMAP (0x000E), for example.
inline constexpr uint32_t SS_CENTER = 0x0001;
inline constexpr uint32_t SS_RIGHT = 0x0002;
inline constexpr uint32_t SS_ICON = 0x0003;
inline constexpr uint32_t SS_BLACKRECT = 0x0004;
inline constexpr uint32_t SS_GRAYRECT = 0x0005;
inline constexpr uint32_t SS_WHITERECT = 0x0006;
inline constexpr uint32_t SS_SIMPLE = 0x000B;
inline constexpr uint32_t SS_LEFTNOWORDWRAP = 0x000C;
inline constexpr uint32_t SS_OWNERDRAW = 0x000D;
inline constexpr uint32_t SS_BITMAP = 0x000E;
inline constexpr uint32_t SS_ETCHEDFRAME = 0x0012;
// Five bits rather than the button's four, because SS_ETCHEDFRAME needs bit 0x0010. With SS_NOTIFY
// added, 0x0112 & 0x001F = 0x0012; a four-bit mask would give 2, which is SS_RIGHT.
inline constexpr uint32_t SS_TYPEMASK = 0x001F;
inline constexpr uint32_t SS_NOPREFIX = 0x0080;
inline constexpr uint32_t SS_NOTIFY = 0x0100;
inline constexpr uint32_t SS_CENTERIMAGE = 0x0200;
inline constexpr uint32_t SS_SUNKEN = 0x1000;
inline constexpr uint32_t SS_ENDELLIPSIS = 0x4000;
inline constexpr uint32_t SS_PATHELLIPSIS = 0x8000;
// Equals SS_ENDELLIPSIS | SS_PATHELLIPSIS, so the three form one two-bit field. Compare (style &
// SS_ELLIPSISMASK) with a value; testing the end or path bit alone also matches the word form.
inline constexpr uint32_t SS_WORDELLIPSIS = 0xC000;
inline constexpr uint32_t SS_ELLIPSISMASK = 0xC000;

inline constexpr uint32_t STM_SETICON = 0x0170;
inline constexpr uint32_t STM_GETICON = 0x0171;
inline constexpr uint32_t STM_SETIMAGE = 0x0172;
inline constexpr uint32_t STM_GETIMAGE = 0x0173;

// On the platform a static reports clicks to its parent only when it has SS_NOTIFY.
inline constexpr uint32_t STN_CLICKED = 0;
inline constexpr uint32_t STN_DBLCLK = 1;

// ---- Progress bar ---------------------------------------------------------------------

inline constexpr uint32_t PBS_SMOOTH = 0x01;
inline constexpr uint32_t PBS_VERTICAL = 0x04;

// Packing leaves 16 bits for each limit: a range of 0 to 100 is lParam 0x00640000. Larger limits
// need PBM_SETRANGE32, which takes the minimum in wParam and the maximum in lParam.
inline constexpr uint32_t PBM_SETRANGE = 0x0401;  // lParam: low word minimum, high word maximum
inline constexpr uint32_t PBM_SETPOS = 0x0402;
inline constexpr uint32_t PBM_DELTAPOS = 0x0403;
inline constexpr uint32_t PBM_SETSTEP = 0x0404;
inline constexpr uint32_t PBM_STEPIT = 0x0405;
inline constexpr uint32_t PBM_SETRANGE32 = 0x0406;
inline constexpr uint32_t PBM_GETRANGE = 0x0407;  // wParam non-zero: the minimum; lParam: a PBRANGE or 0
inline constexpr uint32_t PBM_GETPOS = 0x0408;
inline constexpr uint32_t PBM_SETBARCOLOR = 0x0409;
inline constexpr uint32_t PBM_SETBKCOLOR = 0x2001;

// Receives both limits from PBM_GETRANGE at full 32-bit width, whereas the message's own result
// carries just the one that wParam selects.
struct PBRANGE {
  int32_t iLow = 0;
  int32_t iHigh = 0;
};

// ---- Edit ------------------------------------------------------------------------------------

inline constexpr uint32_t ES_LEFT = 0x0000;
// Alignment takes the low two bits. ES_LEFT is zero, so it can be recognised only by the absence
// of ES_CENTER and ES_RIGHT.
inline constexpr uint32_t ES_CENTER = 0x0001;
inline constexpr uint32_t ES_RIGHT = 0x0002;
inline constexpr uint32_t ES_MULTILINE = 0x0004;
inline constexpr uint32_t ES_UPPERCASE = 0x0008;
inline constexpr uint32_t ES_LOWERCASE = 0x0010;
inline constexpr uint32_t ES_PASSWORD = 0x0020;
inline constexpr uint32_t ES_AUTOVSCROLL = 0x0040;
// In a multi-line edit this style also decides the layout: the text scrolls sideways instead of
// wrapping at the client width, so the lines in EditView follow the text's own breaks.
inline constexpr uint32_t ES_AUTOHSCROLL = 0x0080;
inline constexpr uint32_t ES_NOHIDESEL = 0x0100;
inline constexpr uint32_t ES_READONLY = 0x0800;
inline constexpr uint32_t ES_WANTRETURN = 0x1000;
inline constexpr uint32_t ES_NUMBER = 0x2000;

inline constexpr uint32_t EM_GETSEL = 0x00B0;
// Takes the start in wParam and the end in lParam; on the platform 0 and -1 select the whole text.
inline constexpr uint32_t EM_SETSEL = 0x00B1;
inline constexpr uint32_t EM_GETRECT = 0x00B2;
inline constexpr uint32_t EM_SCROLL = 0x00B5;
inline constexpr uint32_t EM_LINESCROLL = 0x00B6;
inline constexpr uint32_t EM_SCROLLCARET = 0x00B7;
inline constexpr uint32_t EM_GETMODIFY = 0x00B8;
inline constexpr uint32_t EM_SETMODIFY = 0x00B9;
inline constexpr uint32_t EM_GETLINECOUNT = 0x00BA;
inline constexpr uint32_t EM_LINEINDEX = 0x00BB;
// Takes a character index, not a line number. For the length of line n, first turn n into a
// character index with EM_LINEINDEX and pass that.
inline constexpr uint32_t EM_LINELENGTH = 0x00C1;
inline constexpr uint32_t EM_REPLACESEL = 0x00C2;
// The caller stores the buffer's size in characters in the buffer's first 16-bit word before
// sending. The copied line gets no terminating null, so the returned count is what marks its end.
inline constexpr uint32_t EM_GETLINE = 0x00C4;
inline constexpr uint32_t EM_LIMITTEXT = 0x00C5;
inline constexpr uint32_t EM_LINEFROMCHAR = 0x00C9;
inline constexpr uint32_t EM_GETFIRSTVISIBLELINE = 0x00CE;
inline constexpr uint32_t EM_SETREADONLY = 0x00CF;

// Sent in the high word of WM_COMMAND's wParam, like the button notices. For rich text, change and
// update notices also depend on the event mask set with EM_SETEVENTMASK.
inline constexpr uint32_t EN_SETFOCUS = 0x0100;
inline constexpr uint32_t EN_KILLFOCUS = 0x0200;
inline constexpr uint32_t EN_CHANGE = 0x0300;
inline constexpr uint32_t EN_UPDATE = 0x0400;
inline constexpr uint32_t EN_ERRSPACE = 0x0500;
inline constexpr uint32_t EN_MAXTEXT = 0x0501;
inline constexpr uint32_t EN_HSCROLL = 0x0601;
inline constexpr uint32_t EN_VSCROLL = 0x0602;

// What an edit control shows, for painting and tests: its lines as laid
// out (wrapped at the client width unless it scrolls sideways), the first
// line shown and the selection.
struct EditLineView {
  // An index into EditView::text, not into the line. Since length leaves out the break, firstChar
  // + length need not be where the next line starts: "ab\r\ncd" gives {0, 2} and {4, 2}.
  int32_t firstChar = 0;
  int32_t length = 0;  // without the line break
};
struct EditView {
  std::u16string text;
  std::vector<EditLineView> lines;
  // An index into lines, so scrolling moves this value and leaves text and lines as they are.
  int32_t firstVisibleLine = 0;
  int32_t selectionStart = 0;
  int32_t selectionEnd = 0;
  int32_t lineHeight = 0;
};
// Fills the caller's record with a snapshot; later edits in the control do not reach it, so ask
// again after sending messages that change the text, selection or scrolling.
bool GetEditView(HWND edit, EditView* out);

// ---- Rich text ------------------------------------------------------------------------------

inline constexpr uint32_t EM_EXGETSEL = WM_USER + 52;
// Offsets from WM_USER have a meaning only within one window class. The progress bar's messages
// lie in the same range, so these must go to a rich text window and no other.
inline constexpr uint32_t EM_EXLIMITTEXT = WM_USER + 53;
inline constexpr uint32_t EM_EXSETSEL = WM_USER + 55;
inline constexpr uint32_t EM_GETCHARFORMAT = WM_USER + 58;
inline constexpr uint32_t EM_GETEVENTMASK = WM_USER + 59;
inline constexpr uint32_t EM_GETOLEINTERFACE = WM_USER + 60;
inline constexpr uint32_t EM_SETBKGNDCOLOR = WM_USER + 67;
inline constexpr uint32_t EM_SETCHARFORMAT = WM_USER + 68;
inline constexpr uint32_t EM_SETEVENTMASK = WM_USER + 69;
inline constexpr uint32_t EM_GETTEXTEX = WM_USER + 94;
inline constexpr uint32_t EM_GETTEXTLENGTHEX = WM_USER + 95;
inline constexpr uint32_t EM_SETTEXTEX = WM_USER + 97;
inline constexpr uint32_t EM_GETSCROLLPOS = WM_USER + 221;
inline constexpr uint32_t EM_SETSCROLLPOS = WM_USER + 222;

// The platform's initial event mask is zero, so a parent that expects EN_CHANGE must first send
// EM_SETEVENTMASK with ENM_CHANGE.
inline constexpr uint32_t ENM_NONE = 0x00000000;
inline constexpr uint32_t ENM_CHANGE = 0x00000001;
inline constexpr uint32_t ENM_UPDATE = 0x00000002;
inline constexpr uint32_t ENM_SCROLL = 0x00000004;

// Zero, hence no bit to test: it is the case where none of the other SCF_ bits is set.
inline constexpr uint32_t SCF_DEFAULT = 0x0000;
inline constexpr uint32_t SCF_SELECTION = 0x0001;
inline constexpr uint32_t SCF_WORD = 0x0002;
inline constexpr uint32_t SCF_ALL = 0x0004;

// A CFM_ bit says that a property takes part; the CFE_ bit of the same value says whether it is
// on. Mask 1 with effects 1 turns bold on, mask 1 with effects 0 turns it off, and mask 0 leaves
// it alone.
inline constexpr uint32_t CFM_BOLD = 0x00000001;
inline constexpr uint32_t CFM_ITALIC = 0x00000002;
inline constexpr uint32_t CFM_UNDERLINE = 0x00000004;
inline constexpr uint32_t CFM_STRIKEOUT = 0x00000008;
inline constexpr uint32_t CFM_PROTECTED = 0x00000010;
inline constexpr uint32_t CFM_LINK = 0x00000020;
inline constexpr uint32_t CFM_WEIGHT = 0x00400000;
inline constexpr uint32_t CFM_BACKCOLOR = 0x04000000;
inline constexpr uint32_t CFM_CHARSET = 0x08000000;
inline constexpr uint32_t CFM_OFFSET = 0x10000000;
inline constexpr uint32_t CFM_FACE = 0x20000000;
inline constexpr uint32_t CFM_COLOR = 0x40000000;
// The top bit of 32, so masks must stay unsigned; held in a signed type this value would be
// negative.
inline constexpr uint32_t CFM_SIZE = 0x80000000;

inline constexpr uint32_t CFE_BOLD = 0x00000001;
inline constexpr uint32_t CFE_ITALIC = 0x00000002;
inline constexpr uint32_t CFE_UNDERLINE = 0x00000004;
inline constexpr uint32_t CFE_STRIKEOUT = 0x00000008;
inline constexpr uint32_t CFE_PROTECTED = 0x00000010;
inline constexpr uint32_t CFE_LINK = 0x00000020;
// Shares its value with CFM_BACKCOLOR, as CFE_AUTOCOLOR does with CFM_COLOR. When mask and effect
// bits are both set, the system colour applies and the record's colour field is ignored.
inline constexpr uint32_t CFE_AUTOBACKCOLOR = 0x04000000;
inline constexpr uint32_t CFE_AUTOCOLOR = 0x40000000;

// The character format record (the larger of the two sizes a program may pass).
struct CHARFORMAT2W {
  // Tells the receiver which of the two record sizes it was handed, and so how far it may read or
  // write. Fields after szFaceName exist only in the larger one.
  uint32_t cbSize = sizeof(CHARFORMAT2W);
  uint32_t dwMask = 0;
  uint32_t dwEffects = 0;
  // A twip is a twentieth of a point, so 10-point text has a height of 200.
  int32_t yHeight = 0;  // twips
  int32_t yOffset = 0;
  COLORREF crTextColor = 0;
  uint8_t bCharSet = 0;
  uint8_t bPitchAndFamily = 0;
  // Room for 31 units and the terminating null.
  char16_t szFaceName[32] = {};
  uint16_t wWeight = 0;
  int16_t sSpacing = 0;
  COLORREF crBackColor = 0;
  uint32_t lcid = 0;
  uint32_t dwReserved = 0;
  int16_t sStyle = 0;
  uint16_t wKerning = 0;
  uint8_t bUnderlineType = 0;
  uint8_t bAnimation = 0;
  uint8_t bRevAuthor = 0;
  uint8_t bUnderlineColor = 0;
};
// The smaller record: the fields up to szFaceName.
inline constexpr uint32_t kCharFormatSize = offsetof(CHARFORMAT2W, wWeight);

// The range is half open: cpMin is included and cpMax is not, so equal values mean a caret with
// nothing selected. {0, -1} covers the whole text, which is why cpMax - cpMin cannot be taken as a
// length before -1 is resolved.
struct CHARRANGE {
  int32_t cpMin = 0;
  int32_t cpMax = 0;  // -1: to the end
};

inline constexpr uint32_t ST_DEFAULT = 0;
inline constexpr uint32_t ST_KEEPUNDO = 1;
// Replaces the selection instead of the whole text. To append, move the selection to the end first
// and then set the text with this flag.
inline constexpr uint32_t ST_SELECTION = 2;
inline constexpr uint32_t ST_NEWCHARS = 4;

// EM_SETTEXTEX: code page 1200 means the text is UTF-16, 65001 UTF-8, 0 or
// 1252 the 8-bit code page. The text is taken as written: it is never
// parsed as markup.
struct SETTEXTEX {
  uint32_t flags = ST_DEFAULT;
  // The default selects the 8-bit code page, unlike GETTEXTEX, which starts at 1200. A caller
  // passing UTF-16 must set 1200 itself, or the bytes are read as single characters.
  uint32_t codepage = 0;
};

inline constexpr uint32_t GT_DEFAULT = 0;
// On the platform, paragraph breaks come back as a lone carriage return unless this is set. With
// it each break takes two units, so the buffer must be larger.
inline constexpr uint32_t GT_USECRLF = 1;
inline constexpr uint32_t GT_SELECTION = 2;

struct GETTEXTEX {
  // Bytes, not characters, with the terminating null included: an array of 100 char16_t is 200.
  uint32_t cb = 0;  // bytes of the buffer
  uint32_t flags = GT_DEFAULT;
  uint32_t codepage = 1200;
  const char* lpDefaultChar = nullptr;
  int32_t* lpUsedDefChar = nullptr;
};

// The default code page matches GETTEXTEX, so a length asked here fits the text fetched there. A
// length in characters must still be turned into bytes: 10 UTF-16 units plus the null need cb =
// 22.
struct GETTEXTLENGTHEX {
  uint32_t flags = 0;
  uint32_t codepage = 1200;
};

// What a rich text control holds, for painting and tests: runs of text with
// one format each, and inline pictures (one U+FFFC unit each).
struct RichTextRun {
  std::u16string text;
  CHARFORMAT2W format;
  // The number to pass to GetRichTextObjectPicture. The run still holds its one U+FFFC unit, which
  // keeps character positions in later runs and lines in step.
  int32_t objectIndex = -1;  // an inline picture's index, or -1 for text
};
struct RichTextLine {
  int32_t firstChar = 0;
  int32_t length = 0;
  // Measured from the top of the document, not of the window. Subtract RichTextView::scrollY to
  // place the line: top 300 with scrollY 120 lands 180 pixels down.
  int32_t top = 0;  // document pixels
  int32_t height = 0;
};
struct RichTextView {
  // Runs divide the text by format and lines divide it by layout, independently of each other. One
  // line can cross several runs and one run several lines, so drawing has to follow both by
  // character position.
  std::vector<RichTextRun> runs;
  std::vector<RichTextLine> lines;
  COLORREF background = 0;
  int32_t scrollY = 0;  // document pixels scrolled off the top
  int32_t documentHeight = 0;
  CHARRANGE selection;
};
// Gives runs, lines, scrolling and selection in one record, so they describe the same moment. The
// pictures themselves are not in it; they are fetched by objectIndex.
bool GetRichTextView(HWND richEdit, RichTextView* out);
// The picture of an inline object (none when it has none).
HBITMAP GetRichTextObjectPicture(HWND richEdit, int32_t objectIndex);

// ---- List view and header ----------------------------------------------------------------

inline constexpr uint32_t LVS_ICON = 0x0000;
// The view type is a number in the low two bits. LVS_LIST (3) contains the bit of LVS_REPORT (1),
// so mask with LVS_TYPEMASK and compare.
inline constexpr uint32_t LVS_REPORT = 0x0001;
inline constexpr uint32_t LVS_SMALLICON = 0x0002;
inline constexpr uint32_t LVS_LIST = 0x0003;
inline constexpr uint32_t LVS_TYPEMASK = 0x0003;
inline constexpr uint32_t LVS_SINGLESEL = 0x0004;
inline constexpr uint32_t LVS_SHOWSELALWAYS = 0x0008;
inline constexpr uint32_t LVS_OWNERDRAWFIXED = 0x0400;
inline constexpr uint32_t LVS_NOCOLUMNHEADER = 0x4000;
inline constexpr uint32_t LVS_NOSORTHEADER = 0x8000;

inline constexpr uint32_t LVM_FIRST = 0x1000;
inline constexpr uint32_t LVM_GETBKCOLOR = LVM_FIRST + 0;
inline constexpr uint32_t LVM_SETBKCOLOR = LVM_FIRST + 1;
inline constexpr uint32_t LVM_GETITEMCOUNT = LVM_FIRST + 4;
// Deleting a row moves the later ones down by one index. Delete several from the highest index to
// the lowest, or the remaining indexes point at the wrong rows.
inline constexpr uint32_t LVM_DELETEITEM = LVM_FIRST + 8;
inline constexpr uint32_t LVM_DELETEALLITEMS = LVM_FIRST + 9;
// The search starts after the index in wParam, so pass -1 to include row 0, then pass each answer
// back in. An answer of -1 ends the walk.
inline constexpr uint32_t LVM_GETNEXTITEM = LVM_FIRST + 12;
// The RECT is input as well as output: its left field carries an LVIR_ code on entry and is
// overwritten by the answer, so set it again before each call.
inline constexpr uint32_t LVM_GETITEMRECT = LVM_FIRST + 14;
inline constexpr uint32_t LVM_HITTEST = LVM_FIRST + 18;
inline constexpr uint32_t LVM_ENSUREVISIBLE = LVM_FIRST + 19;
inline constexpr uint32_t LVM_GETCOLUMNWIDTH = LVM_FIRST + 29;
inline constexpr uint32_t LVM_SETCOLUMNWIDTH = LVM_FIRST + 30;
inline constexpr uint32_t LVM_GETHEADER = LVM_FIRST + 31;
inline constexpr uint32_t LVM_GETTEXTCOLOR = LVM_FIRST + 35;
inline constexpr uint32_t LVM_SETTEXTCOLOR = LVM_FIRST + 36;
inline constexpr uint32_t LVM_GETTEXTBKCOLOR = LVM_FIRST + 37;
inline constexpr uint32_t LVM_SETTEXTBKCOLOR = LVM_FIRST + 38;
inline constexpr uint32_t LVM_GETTOPINDEX = LVM_FIRST + 39;
inline constexpr uint32_t LVM_GETCOUNTPERPAGE = LVM_FIRST + 40;
// Changes only the bits named in stateMask. On the platform an index of -1 applies the change to
// every item.
inline constexpr uint32_t LVM_SETITEMSTATE = LVM_FIRST + 43;
inline constexpr uint32_t LVM_GETITEMSTATE = LVM_FIRST + 44;
inline constexpr uint32_t LVM_SETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 54;
// Uses two fields of the RECT on entry: top holds the column's subitem index and left the LVIR_
// code.
inline constexpr uint32_t LVM_GETSUBITEMRECT = LVM_FIRST + 56;
inline constexpr uint32_t LVM_GETITEMW = LVM_FIRST + 75;
inline constexpr uint32_t LVM_SETITEMW = LVM_FIRST + 76;
inline constexpr uint32_t LVM_INSERTITEMW = LVM_FIRST + 77;
inline constexpr uint32_t LVM_GETCOLUMNW = LVM_FIRST + 95;
inline constexpr uint32_t LVM_SETCOLUMNW = LVM_FIRST + 96;
inline constexpr uint32_t LVM_INSERTCOLUMNW = LVM_FIRST + 97;
inline constexpr uint32_t LVM_GETITEMTEXTW = LVM_FIRST + 115;
inline constexpr uint32_t LVM_SETITEMTEXTW = LVM_FIRST + 116;

// The mask bits differ between records: text is 0x0001 here, 0x0004 for columns and 0x0002 for
// header items. Using another record's constant compiles but selects a different field.
inline constexpr uint32_t LVIF_TEXT = 0x0001;
inline constexpr uint32_t LVIF_IMAGE = 0x0002;
inline constexpr uint32_t LVIF_PARAM = 0x0004;
inline constexpr uint32_t LVIF_STATE = 0x0008;

inline constexpr uint32_t LVIS_FOCUSED = 0x0001;
inline constexpr uint32_t LVIS_SELECTED = 0x0002;
inline constexpr uint32_t LVIS_CUT = 0x0004;
inline constexpr uint32_t LVIS_DROPHILITED = 0x0008;

inline constexpr int32_t LVIR_BOUNDS = 0;
inline constexpr int32_t LVIR_ICON = 1;
inline constexpr int32_t LVIR_LABEL = 2;
inline constexpr int32_t LVIR_SELECTBOUNDS = 3;

// Zero means no filter. The two filters below have the same values as LVIS_FOCUSED and
// LVIS_SELECTED.
inline constexpr uint32_t LVNI_ALL = 0x0000;
inline constexpr uint32_t LVNI_FOCUSED = 0x0001;
inline constexpr uint32_t LVNI_SELECTED = 0x0002;

inline constexpr uint32_t LVCF_FMT = 0x0001;
inline constexpr uint32_t LVCF_WIDTH = 0x0002;
inline constexpr uint32_t LVCF_TEXT = 0x0004;
inline constexpr uint32_t LVCF_SUBITEM = 0x0008;

inline constexpr int32_t LVCFMT_LEFT = 0x0000;
inline constexpr int32_t LVCFMT_RIGHT = 0x0001;
inline constexpr int32_t LVCFMT_CENTER = 0x0002;
inline constexpr int32_t LVCFMT_JUSTIFYMASK = 0x0003;

struct LVITEMW {
  // Names the fields that take part in a get or set; the others are not considered.
  uint32_t mask = 0;
  int32_t iItem = 0;
  // Zero is the item itself, in the first column; further columns count from 1.
  int32_t iSubItem = 0;
  uint32_t state = 0;
  // Selecting a row without touching its focus is state 2 with stateMask 2; deselecting it is
  // state 0 with the same mask.
  uint32_t stateMask = 0;
  // The record does not own this memory. When setting it points to the text; when asking it is the
  // caller's buffer, with cchTextMax giving its room in characters, terminating null included.
  char16_t* pszText = nullptr;
  int32_t cchTextMax = 0;
  int32_t iImage = 0;
  LPARAM lParam = 0;
  int32_t iIndent = 0;
};

struct LVCOLUMNW {
  uint32_t mask = 0;
  int32_t fmt = 0;
  int32_t cx = 0;
  char16_t* pszText = nullptr;
  int32_t cchTextMax = 0;
  int32_t iSubItem = 0;
};

struct LVHITTESTINFO {
  POINT pt;
  uint32_t flags = 0;
  // The answer to a hit test at pt; -1 means no row lies there, so check it before using it as an
  // index.
  int32_t iItem = -1;
  int32_t iSubItem = 0;
};

inline constexpr uint32_t HDM_FIRST = 0x1200;
inline constexpr uint32_t HDM_GETITEMCOUNT = HDM_FIRST + 0;
inline constexpr uint32_t HDM_DELETEITEM = HDM_FIRST + 2;
inline constexpr uint32_t HDM_GETITEMRECT = HDM_FIRST + 7;
inline constexpr uint32_t HDM_INSERTITEMW = HDM_FIRST + 10;
inline constexpr uint32_t HDM_GETITEMW = HDM_FIRST + 11;
inline constexpr uint32_t HDM_SETITEMW = HDM_FIRST + 12;

inline constexpr uint32_t HDI_WIDTH = 0x0001;
inline constexpr uint32_t HDI_TEXT = 0x0002;
inline constexpr uint32_t HDI_FORMAT = 0x0004;
inline constexpr uint32_t HDI_LPARAM = 0x0008;

inline constexpr int32_t HDF_LEFT = 0x0000;
inline constexpr int32_t HDF_RIGHT = 0x0001;
inline constexpr int32_t HDF_CENTER = 0x0002;
inline constexpr int32_t HDF_JUSTIFYMASK = 0x0003;
// A flag beside the two-bit justification, so a centred text item has fmt 0x4002. Mask with
// HDF_JUSTIFYMASK before comparing the alignment.
inline constexpr int32_t HDF_STRING = 0x4000;

struct HDITEMW {
  uint32_t mask = 0;
  int32_t cxy = 0;
  char16_t* pszText = nullptr;
  HBITMAP hbm;
  int32_t cchTextMax = 0;
  int32_t fmt = 0;
  LPARAM lParam = 0;
};

// Notifications (WM_NOTIFY codes).
inline constexpr int32_t NM_CLICK = -2;
// These codes are negative. Held in an unsigned 32-bit field, -3 reads as 0xFFFFFFFD, so compare
// at the same width and signedness.
inline constexpr int32_t NM_DBLCLK = -3;
inline constexpr int32_t NM_SETFOCUS = -7;
inline constexpr int32_t NM_KILLFOCUS = -8;
inline constexpr int32_t NM_CUSTOMDRAW = -12;
inline constexpr int32_t LVN_ITEMCHANGED = -101;

// Custom drawing.
inline constexpr uint32_t CDDS_PREPAINT = 0x00000001;
inline constexpr uint32_t CDDS_POSTPAINT = 0x00000002;
inline constexpr uint32_t CDDS_ITEM = 0x00010000;
// Stages are compared as whole values: 0x00010001 before a row is drawn, and 0x00030001 before one
// of its cells, where CDDS_SUBITEM is added.
inline constexpr uint32_t CDDS_ITEMPREPAINT = CDDS_ITEM | CDDS_PREPAINT;
inline constexpr uint32_t CDDS_ITEMPOSTPAINT = CDDS_ITEM | CDDS_POSTPAINT;
inline constexpr uint32_t CDDS_SUBITEM = 0x00020000;

inline constexpr LRESULT CDRF_DODEFAULT = 0x00;
inline constexpr LRESULT CDRF_NEWFONT = 0x02;
inline constexpr LRESULT CDRF_SKIPDEFAULT = 0x04;
inline constexpr LRESULT CDRF_NOTIFYPOSTPAINT = 0x10;
// The answer to CDDS_PREPAINT that asks for a notice per row; without it the parent hears nothing
// about single rows.
inline constexpr LRESULT CDRF_NOTIFYITEMDRAW = 0x20;
// The same value as CDRF_NOTIFYITEMDRAW on purpose: the stage being answered decides whether it
// asks for rows or for the cells of a row.
inline constexpr LRESULT CDRF_NOTIFYSUBITEMDRAW = 0x20;

inline constexpr uint32_t CDIS_SELECTED = 0x0001;
inline constexpr uint32_t CDIS_GRAYED = 0x0002;
inline constexpr uint32_t CDIS_DISABLED = 0x0004;
inline constexpr uint32_t CDIS_FOCUS = 0x0010;

struct NMCUSTOMDRAW {
  // Must stay the first member. WM_NOTIFY hands over a pointer to NMHDR, and the receiver casts it
  // to the larger record once it has checked the code.
  NMHDR hdr;
  uint32_t dwDrawStage = 0;
  HDC hdc;
  RECT rc;
  uintptr_t dwItemSpec = 0;
  uint32_t uItemState = 0;
  LPARAM lItemlParam = 0;
};

struct NMLVCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;
  // Filled before the notice goes out and read again afterwards, so the parent recolours a row by
  // overwriting clrText and clrTextBk.
  COLORREF clrText = 0;
  COLORREF clrTextBk = 0;
  int32_t iSubItem = 0;
};

struct NMLISTVIEW {
  NMHDR hdr;
  int32_t iItem = -1;
  int32_t iSubItem = 0;
  // Compare with uOldState to see what changed. A row has just become selected when uNewState has
  // LVIS_SELECTED and uOldState does not; looking at the new state alone also catches focus
  // changes on a selected row.
  uint32_t uNewState = 0;
  uint32_t uOldState = 0;
  uint32_t uChanged = 0;
  POINT ptAction;
  LPARAM lParam = 0;
};

// How a list is laid out, for painting and tests (client coordinates).
struct ListViewRowView {
  // The row's place in the whole list, not in ListViewView::rows, which holds visible rows only.
  int32_t index = 0;
  RECT bounds;
  std::vector<std::u16string> texts;  // one per column
  uint32_t state = 0;
  // The colours to draw the row with: the list's, or the parent's answer to
  // the row's custom-draw notice.
  COLORREF textColor = 0;
  COLORREF textBackground = 0;
  // When set, the painter must leave the row alone, or it would draw over what the parent has put
  // there.
  bool skipDefault = false;  // the parent drew the row itself
};
struct ListViewView {
  RECT header;
  // Runs parallel to columnFormats and to each row's texts. Widths add up to positions: with 100,
  // 60 and 80, the third column starts 160 pixels from the row's left edge.
  std::vector<int32_t> columnWidths;
  std::vector<int32_t> columnFormats;
  std::vector<ListViewRowView> rows;  // visible rows
  // These three colours are the list's own; a row's textColor and textBackground take precedence
  // for that row, and background serves the area without rows.
  COLORREF background = 0;
  COLORREF text = 0;
  COLORREF textBackground = 0;
  int32_t topIndex = 0;
};
bool GetListViewView(HWND list, ListViewView* out);

// The state a button's painting needs (BM_GETSTATE gives it too).
struct ButtonView {
  // Already masked, so it can be compared directly with a BS_ type.
  uint32_t type = 0;   // BS_TYPEMASK bits
  uint32_t state = 0;  // BST_*
  bool isDefault = false;
  // Kept apart from state because none of the BST_ bits above stands for it.
  bool hot = false;  // the mouse is over it
};
bool GetButtonView(HWND button, ButtonView* out);

}  // namespace Platform::Window
