// The forms run time, headless: a form is a top-level window, its labels and
// images are child windows whose state the UI driver and the renderers read,
// its timers run on the machine clock. Places and sizes are in twips (15 to
// a pixel), colours are &H00BBGGRR&.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace forms {

inline constexpr int kTwipsPerPixel = 15;

// The mouse as an event handler gets it: the button (1 left), the shift keys
// (1 shift, 2 ctrl, 4 alt) and the place within the control, in twips.
struct MouseEvent {
  int button = 0;
  int shift = 0;
  int x = 0;
  int y = 0;
};
using MouseHandler = std::function<void(const MouseEvent&)>;

struct Font {
  std::string name = "MS Sans Serif";
  double size = 8.25;
  bool bold = false;
  bool underline = false;
};

class Form;

// A label or an image.
class Control {
 public:
  enum class Kind { Label, Image };
  Control(Form& form, Kind kind, std::string name, int index, int id);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  int index() const { return index_; }  // 0 outside a control array
  int id() const { return id_; }
  HWND hwnd() const { return hwnd_; }
  Form& form() const { return form_; }

  // Properties; set at design time or by the code while the form runs.
  const std::string& caption() const { return caption_; }
  void setCaption(const std::string& caption);
  bool visible() const { return visible_; }
  void setVisible(bool visible);
  COLORREF foreColor() const { return foreColor_; }
  void setForeColor(COLORREF color);
  int left() const { return left_; }
  int top() const { return top_; }
  int width() const { return width_; }
  int height() const { return height_; }
  void move(int left, int top, int width, int height);
  void move(int left, int top) { move(left, top, width_, height_); }
  void setTop(int top) { move(left_, top, width_, height_); }

  // Design-time settings that change nothing while the form runs.
  Font font;
  bool transparent = false;
  bool autoSize = false;
  std::string picture;  // the picture's name; the art itself is not kept

  MouseHandler onMouseDown, onMouseMove, onMouseUp;
  std::function<void()> onClick;

  // The run time's side: creates the window on the form's thread.
  void create();
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

 private:
  friend class Form;
  void paint();
  void changed();

  Form& form_;
  Kind kind_;
  std::string name_;
  int index_;
  int id_;
  HWND hwnd_ = nullptr;
  std::string caption_;
  bool visible_ = true;
  COLORREF foreColor_ = 0x00000000;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
};

// A timer: while enabled its handler runs every interval of machine time.
class Timer {
 public:
  Timer(Form& form, std::string name, UINT_PTR id) : form_(form), name_(std::move(name)), id_(id) {}
  const std::string& name() const { return name_; }
  bool enabled() const { return enabled_; }
  // Enabling starts the interval afresh, also for a timer that runs.
  void setEnabled(bool enabled);
  UINT interval() const { return interval_; }
  void setInterval(UINT milliseconds);
  UINT_PTR id() const { return id_; }

  std::function<void()> onTimer;

  // The run time's side: the form's window exists or went.
  void attach();
  void detach();

 private:
  Form& form_;
  std::string name_;
  UINT_PTR id_;
  bool enabled_ = false;
  UINT interval_ = 0;
};

class Form {
 public:
  explicit Form(std::string name);
  virtual ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  const std::string& name() const { return name_; }
  HWND hwnd() const { return hwnd_; }
  bool loaded() const { return hwnd_ != nullptr; }

  // Design-time settings.
  std::string caption;
  int borderStyle = 2;  // 3: fixed dialog
  bool minButton = true;
  bool maxButton = true;
  bool showInTaskbar = true;
  int startUpPosition = 0;
  int left = 0, top = 0, width = 4800, height = 3600;
  UINT icon = 0;  // icon resource of the program; 0 none

  Control& addLabel(const std::string& name, int index = 0);
  Control& addImage(const std::string& name, int index = 0);
  Timer& addTimer(const std::string& name, UINT interval, bool enabled);

  // Control `name` (index for an element of an array); null when none.
  Control* control(const std::string& name, int index = 0) const;
  Control* controlById(int id) const;
  const std::vector<std::unique_ptr<Control>>& controls() const { return controls_; }
  Timer* timer(const std::string& name) const;

  // Load: the windows, then the Load event; Show makes it visible.
  void load();
  void show();
  // Unloads the form as its close box does: QueryUnload may refuse (true
  // cancels), then Unload runs and the window goes.
  void unload();

  std::function<void()> onLoad;
  std::function<bool()> onQueryUnload;
  std::function<void()> onUnload;

  // The run time's side.
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
  void destroyWindow();  // without the unload events (End)

 private:
  Control& add(Control::Kind kind, const std::string& name, int index);

  std::string name_;
  HWND hwnd_ = nullptr;
  std::vector<std::unique_ptr<Control>> controls_;
  std::vector<std::unique_ptr<Timer>> timers_;
};

}  // namespace forms
