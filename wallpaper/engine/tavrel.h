#ifndef WALLPAPER_ENGINE_TAVREL_H_
#define WALLPAPER_ENGINE_TAVREL_H_

#define OMBRISK_EXPORT __attribute__((visibility("default")))

// Kinds of wallpaper the engine can show. The host always asks for the first one.
enum tagWallpaperType {
  WALLPAPER_TYPE_VIDEO = 0,
};

// The wallpaper engine (stand-in). It keeps what it was asked (the wallpaper shown, the two
// auto-pause switches) and records every call: one line per call, appended to the file named
// by OMBRISK_LOG when that is set, otherwise written to standard error.
class OMBRISK_EXPORT Tavrel {
 public:
  Tavrel();
  ~Tavrel();
  Tavrel(const Tavrel&) = delete;
  Tavrel& operator=(const Tavrel&) = delete;

  // Shows the wallpaper in the file at |path|. Returns 0 when the file can be read, otherwise
  // the system's error number for why not (2 for a missing file, 13 for no permission, 22 for an
  // empty or null path, 21 for a folder).
  int StartWallpaer(tagWallpaperType type, const wchar_t* path, int volume, int quality);

  // Stops the wallpaper shown, if any. Returns 0, or 1 when none was shown.
  int StopWallpaer();

  void SetFullScreenAutoPause(bool on);
  void SetMaximizeAutoPause(bool on);

 private:
  struct State;
  State* state_;
};

#endif  // WALLPAPER_ENGINE_TAVREL_H_
