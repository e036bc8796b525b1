# The main job under a private X server, driven with real X input (sourced by scripts/run when there is
# no display). Each step is one function that records what it did in the summary: "done", "failed" or
# "skipped" with the reason; a step whose window this build does not have yet is skipped, never done
# another way (no command line in its place).
# Needs: dist (the program folder), tools (the build's scripts folder with window_picture), out (the
# folder for the screenshots and the summary), source_dir, demo_password, storage (the service's folder
# of the demo account) and project (a folder in it); the local service running.
# The caller runs stop_all on exit.

summary=
failed=0
sample=
program=
x_pids=()

record() {  # step, result, detail
  printf '%-22s %-8s %s\n' "$1" "$2" "$3" | tee -a "$summary"
  [ "$2" != failed ] || failed=1
}

# A private Xvfb (it picks its display) with openbox, so that windows are placed, stacked and focused.
start_x() {
  local fifo=$out/.display
  mkfifo "$fifo"
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 -noreset 3>"$fifo" 2>"$out/xvfb.log" &
  x_pids+=($!)
  local number
  read -r -t 15 number <"$fifo" || true
  rm -f "$fifo"
  [ -n "$number" ] || { echo "Xvfb did not start (see $out/xvfb.log)" >&2; return 1; }
  export DISPLAY=:$number
  openbox >"$out/openbox.log" 2>&1 &
  x_pids+=($!)
  for _ in $(seq 50); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
}

# Ends what start_x and step_start_program started; runs again harmlessly from the exit trap.
stop_all() {
  if [ -n "$program" ]; then
    kill "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    program=
  fi
  local pid
  for pid in "${x_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${x_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  x_pids=()
}

# The visible windows titled like the program's, each as "id width height".
program_windows() {
  local id
  for id in $(xdotool search --onlyvisible --name '^Corvane Sync$' 2>/dev/null); do
    xdotool getwindowgeometry "$id" 2>/dev/null |
      sed -n "s/^ *Geometry: \([0-9]*\)x\([0-9]*\)/$id \1 \2/p"
  done
}

# The id of the program's window of that width (the login window is 300 wide, the main window 960).
wait_window() {  # width, seconds
  local end=$((SECONDS + $2)) line
  while [ $SECONDS -lt $end ]; do
    line=$(program_windows | awk -v w="$1" '$2 == w { print $1; exit }')
    [ -z "$line" ] || { echo "$line"; return 0; }
    sleep 0.2
  done
  return 1
}

shot() {  # window, name
  sleep 0.5  # the window's last paint
  "$tools/window_picture" "$1" "$out/$2.png" && echo "$out/$2.png"
}

# The whole screen, for a step that went wrong outside the program's windows.
shot_screen() {  # name
  "$tools/window_picture" "$(printf '%d' "$(xwininfo -root | awk '/Window id:/ { print $4 }')")" "$out/$1.png" &&
    echo "$out/$1.png"
}

click_at() {  # window, x, y (inside the window)
  xdotool mousemove --window "$1" "$2" "$3" click 1
  sleep 0.3
}

step_start_program() {
  # A home of its own: the pickers start on its Desktop and nothing of the user's settings is read.
  mkdir -p "$out/home/Desktop"
  # A program folder of its own (links to the built one), so that the program's logs stay with this run.
  mkdir -p "$out/program"
  local entry
  for entry in "$dist"/*; do
    [ "$(basename "$entry")" = Logger ] || ln -s "$entry" "$out/program/"
  done
  CORVANE_PROGRAM_DIR=$out/program HOME=$out/home NO_AT_BRIDGE=1 GTK_IM_MODULE=gtk-im-context-simple GDK_BACKEND=x11 \
    GSETTINGS_BACKEND=memory "$dist/CorvaneSync" >"$out/program.log" 2>&1 &
  program=$!
  login=$(wait_window 300 30) || { record start failed "no login window within 30 s (see program.log)"; return 1; }
  record start done "login window $(shot "$login" 01-login)"
}

# The login window's language link (233..263 x 9..31) switches between the pack's two languages; the
# second click brings back the first, which the rest of the run keeps.
step_languages() {
  click_at "$login" 248 20
  local other
  other=$(shot "$login" 01-login-other-language) || { record languages failed "no picture"; return; }
  click_at "$login" 248 20
  record languages done "login window in the other language $other"
}

step_sign_in() {  # [step name, picture name]
  local step=${1:-sign-in} picture=${2:-02-main-window}
  click_at "$login" 155 121  # the user edit; the first press may only bring the window forward
  click_at "$login" 155 121
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 15 demo
  click_at "$login" 155 156  # the password edit
  xdotool type --delay 15 "$demo_password"
  xdotool key Return
  main=$(wait_window 960 30) || {
    shot "$login" "$picture-login-after-sign-in" >/dev/null
    record "$step" failed "no main window within 30 s"
    return 1
  }
  record "$step" done "as demo; main window $(shot "$main" "$picture")"
}

# The tab strip's four tabs, 130 pixels wide from x 220: the folder view and the three task pages.
step_tabs() {
  local names=(folder-view uploads downloads automatic) i
  for i in 1 2 3 0; do
    click_at "$main" $((220 + 130 * i + 65)) 34
    record "tab ${names[$i]}" done "$(shot "$main" "03-tab-$i-${names[$i]}")"
  done
}

# The folder view: where the remote root is listed, the folder uploaded and downloaded again.
have_folder_view() { [ -d "$source_dir/app/folder_view" ]; }
# The settings window: where the engine is chosen.
have_settings() { [ -d "$source_dir/app/settings" ]; }

# The visible windows of the program's process, one id a line.
process_windows() { xdotool search --onlyvisible --pid "$program" 2>/dev/null | sort; }

# The id of the first window of the program's process that shows after the command ran; false when none
# shows within 10 s.
new_window_after() {  # command...
  local before window end=$((SECONDS + 10))
  before=$(process_windows)
  "$@"
  while [ $SECONDS -lt $end ]; do
    window=$(comm -13 <(echo "$before") <(process_windows) | head -1)
    [ -z "$window" ] || { echo "$window"; return 0; }
    sleep 0.2
  done
  return 1
}

# The settings button (right of the tab strip, at 823..853 x 4..34) opens the settings window.
open_settings() { new_window_after click_at "$main" 838 19; }

step_settings() {
  have_settings || { record settings skipped "the settings window is not in this build"; return; }
  local window
  window=$(open_settings) || { record settings failed "no settings window within 10 s of the settings button"; return; }
  record settings done "$(shot "$window" 04-settings)"
  # Closed again by its close mark (top right), so that it covers nothing of the later steps.
  local width
  width=$(xdotool getwindowgeometry "$window" | sed -n 's/^ *Geometry: \([0-9]*\)x.*/\1/p')
  click_at "$window" $((width - 20)) 18
  end=$((SECONDS + 10))
  while [ $SECONDS -lt $end ] && process_windows | grep -qx "$window"; do sleep 0.2; done
  process_windows | grep -qx "$window" && record 'settings closed' failed "the settings window stayed open"
  return 0
}

# The folder list of the folder view: a header at y 97..121, then rows of 24 pixels (".." first, then
# the folders, then the files, each by name).
row_y() { echo $((136 + 24 * $1)); }

double_click_at() {  # window, x, y
  xdotool mousemove --window "$1" "$2" "$3" click --repeat 2 --delay 80 1
  sleep 0.5
}

# A context-menu entry of the folder list, by its place among the entries (separators not counted).
menu_entry() {  # window, x, y, place
  xdotool mousemove --window "$1" "$2" "$3" click 3
  sleep 0.8
  local i
  for i in $(seq "$4"); do xdotool key Down; done
  xdotool key Return
}

# The folder picker ("Folder Select"): the folder's path typed into its location and taken. False when
# no picker shows or it does not close.
picker_gone() {  # seconds
  local end=$((SECONDS + $1))
  while [ $SECONDS -lt $end ]; do
    xdotool search --onlyvisible --name '^Folder Select$' >/dev/null 2>&1 || return 0
    sleep 0.2
  done
  return 1
}

pick_folder() {  # path
  # The picker raised and given the keyboard; a window of an earlier picker may still be listed while
  # it goes away, so a failed try is tried again.
  local end=$((SECONDS + 20)) picker
  while :; do
    picker=$(xdotool search --onlyvisible --name '^Folder Select$' 2>/dev/null | tail -1)
    [ -n "$picker" ] && xdotool windowactivate --sync "$picker" 2>/dev/null && break
    [ $SECONDS -lt $end ] || return 1
    sleep 0.3
  done
  sleep 1
  xdotool type --delay 30 "$1"
  sleep 1
  # The picker's "_Select" button (Alt+S) takes the typed folder itself, never a folder inside it.
  xdotool key alt+s
  picker_gone 10
}

# Every file of a folder as "<sha256>  <relative path>", sorted.
digests() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }

# Waits until folder copy holds the files of folder source with the same digests; a line for the task
# summary either way.
compare_copy() {  # task, source, copy, seconds
  local end=$((SECONDS + $4)) files
  files=$(digests "$2" | wc -l)
  while [ $SECONDS -lt $end ]; do
    [ -d "$3" ] && [ "$(digests "$3")" = "$(digests "$2")" ] && {
      echo "  $1: $files files, every digest equal to the folder sent ($3)" >>"$out/tasks.txt"
      return 0
    }
    sleep 0.5
  done
  echo "  $1: not equal after $4 s ($3); the differences:" >>"$out/tasks.txt"
  diff <(digests "$2") <(digests "$3" 2>/dev/null) | sed 's/^/    /' >>"$out/tasks.txt" || true
  return 1
}

# Files of a few sizes and a sub-folder, made for this run.
make_sample() {  # folder
  mkdir -p "$1/sub"
  printf 'the main job of %s\n' "$(date -u)" >"$1/notes.txt"
  head -c 3000000 /dev/urandom >"$1/scene.bin"
  head -c 70000 /dev/urandom >"$1/sub/texture.bin"
  : >"$1/sub/empty.txt"
}

# The folder view's tab, then the storage's project folder (made by scripts/run), the first folder row of
# the root.
open_project() {
  click_at "$main" 285 34
  double_click_at "$main" 60 "$(row_y 0)"
}

step_list_remote() {
  have_folder_view || { record 'list Remote:\' skipped "the folder view is not in this build"; return; }
  click_at "$main" 285 34
  local root
  root=$(shot "$main" 04-remote-root)
  open_project
  record 'list Remote:\' done "the root $root, then Remote:\\$project\\ $(shot "$main" 05-remote-project)"
}

step_upload_folder() {
  have_folder_view || { record 'upload folder' skipped "the folder view is not in this build"; return; }
  make_sample "$sample"
  # On the empty space below the rows: not a row's menu. Entry 4: "Upload folder".
  menu_entry "$main" 400 450 4
  pick_folder "$sample" || {
    record 'upload folder' failed "the folder picker did not take the folder $(shot_screen 06-upload-failed)"
    return
  }
  if compare_copy "upload (UDP engine)" "$sample" "$storage/$project/$(basename "$sample")" 120; then
    click_at "$main" 415 34
    click_at "$main" 530 75  # the finished sub-tab
    record 'upload folder' done "$(basename "$sample") into Remote:\\$project\\ $(shot "$main" 06-uploads)"
  else
    record 'upload folder' failed "the remote copy did not match in time"
  fi
  click_at "$main" 285 34
}

# A message box's button clicked once, as a user clicks it; false when the box stays.
answer_box() {  # box, x, y
  local i
  click_at "$1" "$2" "$3"
  for i in $(seq 25); do
    process_windows | grep -qx "$1" || return 0
    sleep 0.2
  done
  return 1
}

# The settings window's engine box (its list opened, one entry down: the OXTP engine, which shows only
# when the site has OXTP servers), taken with OK ("OK" at 468, 393): the engine question and the
# restart notice are answered with OK, and the program starts its next life in the same process, where
# the user signs in again.
step_engine_oxtp() {
  local step="engine OXTP"
  have_settings || { record "$step" skipped "the settings window is not in this build"; return 1; }
  local window box chosen
  window=$(open_settings) || { record "$step" failed "no settings window within 10 s of the settings button"; return 1; }
  click_at "$window" 290 67
  xdotool key Down Return
  chosen=$(shot "$window" 09-settings-oxtp-engine)
  box=$(new_window_after click_at "$window" 468 393) || {
    record "$step" failed "no engine question after OK (the engine box may offer no OXTP engine) $chosen"
    return 1
  }
  shot "$box" 10-engine-question >/dev/null
  answer_box "$box" 240 128 || { record "$step" failed "the engine question stayed $(shot_screen 10-failed)"; return 1; }
  # The restart notice shows in the question's place.
  local end=$((SECONDS + 10)) notice=
  while [ $SECONDS -lt $end ]; do
    notice=$(process_windows | while read -r id; do
      [ "$id" = "$box" ] || [ "$id" = "$window" ] || [ "$id" = "$main" ] || echo "$id"
    done | head -1)
    [ -z "$notice" ] || break
    sleep 0.2
  done
  [ -n "$notice" ] || { record "$step" failed "no restart notice after the engine question $(shot_screen 10-failed)"; return 1; }
  shot "$notice" 10-restart-notice >/dev/null
  answer_box "$notice" 175 123 || { record "$step" failed "the restart notice stayed $(shot_screen 10-failed)"; return 1; }
  login=$(wait_window 300 30) || { record "$step" failed "no login window of the next life within 30 s"; return 1; }
  shot "$login" 11-login-after-restart >/dev/null
  step_sign_in "sign-in after restart" 11-main-window-oxtp || return 1
  record "$step" done "chosen in the settings window $chosen, kept after the restart"
}

step_download() {  # engine name
  local step="download ($1)"
  have_folder_view || { record "$step" skipped "the folder view is not in this build"; return; }
  [ -d "$storage/$project/$(basename "$sample")" ] || { record "$step" skipped "nothing was uploaded"; return; }
  local target=$out/downloads/${1// /-} tag=${1%% *}
  mkdir -p "$target"
  # The next life of the program shows the root again.
  [ "$1" = "UDP engine" ] || open_project
  sleep 1  # the list is read again after the upload
  shot "$main" "07-remote-before-$tag-download" >/dev/null
  # The uploaded folder is the first folder of the project (the row after ".."); entry 7: "Download to...".
  click_at "$main" 60 "$(row_y 1)"
  menu_entry "$main" 60 "$(row_y 1)" 7
  pick_folder "$target" || {
    record "$step" failed "the folder picker did not take the folder $(shot_screen 08-download-failed)"
    return
  }
  if compare_copy "download ($1)" "$sample" "$target/$(basename "$sample")" 120; then
    # Which engine carried it, as the program logs each request.
    local engine_tag=UDX
    [ "$1" = "UDP engine" ] || engine_tag=Orvix
    echo "    requests over the $1 in the program's log: $(cat "$out"/program/Logger/*/CorvaneSync*.log 2>/dev/null |
      grep -c "DownloadFile Msg has been sent:.*($engine_tag)")" >>"$out/tasks.txt"
    click_at "$main" 545 34
    click_at "$main" 530 75
    record "$step" done "into $target $(shot "$main" "08-downloads-$tag")"
  else
    record "$step" failed "the downloaded copy did not match in time"
  fi
  click_at "$main" 285 34
}

# The summary of the tasks: each uploaded or downloaded folder's digests against the folder sent.
summarize_tasks() {
  {
    echo
    echo "Tasks:"
    if [ ! -s "$out/tasks.txt" ]; then
      echo "  none: no upload or download ran (see the skipped steps above)"
    else
      cat "$out/tasks.txt"
      echo "  the folder sent ($(basename "$sample")), SHA-256 of each file:"
      digests "$sample" | sed 's/^/    /'
    fi
  } | tee -a "$summary"
}

main_job() {
  summary=$out/summary.txt
  : >"$summary"
  sample=$out/upload-$(basename "$out")
  start_x || return 1
  echo "Driving the main job on the private display $DISPLAY"
  if step_start_program && step_languages && step_sign_in; then
    step_tabs
    step_settings
    step_list_remote
    step_upload_folder
    step_download "UDP engine"
    if step_engine_oxtp; then
      step_download "OXTP engine"
    else
      record "download (OXTP engine)" skipped "the OXTP engine was not chosen"
    fi
  fi
  summarize_tasks
  stop_all
  local skipped
  skipped=$(awk '$0 ~ /^Tasks:/ { exit } / skipped / { n++ } END { print n + 0 }' "$summary")
  if [ $failed -ne 0 ]; then
    echo "Main job: failed" | tee -a "$summary"
  elif [ "$skipped" -gt 0 ]; then
    echo "Main job: incomplete, $skipped steps skipped" | tee -a "$summary"
  else
    echo "Main job: complete" | tee -a "$summary"
  fi
  return $failed
}
