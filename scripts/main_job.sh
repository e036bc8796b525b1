# The main job under a private X server, driven with real X input (sourced by scripts/run when there is
# no display). Each step is one function that records what it did in the summary: "done", "failed" or
# "skipped" with the reason; a step whose window this build does not have yet is skipped, never done
# another way (no command line in its place).
# Needs: dist (the program folder), tools (the build's scripts folder with window_picture), out (the
# folder for the screenshots and the summary), source_dir, demo_password; the local service running.
# The caller runs stop_all on exit.

summary=
failed=0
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

click_at() {  # window, x, y (inside the window)
  xdotool mousemove --window "$1" "$2" "$3" click 1
  sleep 0.3
}

step_start_program() {
  NO_AT_BRIDGE=1 GTK_IM_MODULE=gtk-im-context-simple GDK_BACKEND=x11 GSETTINGS_BACKEND=memory \
    "$dist/CorvaneSync" >"$out/program.log" 2>&1 &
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

step_sign_in() {
  click_at "$login" 155 121  # the user edit; the first press may only bring the window forward
  click_at "$login" 155 121
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 15 demo
  click_at "$login" 155 156  # the password edit
  xdotool type --delay 15 "$demo_password"
  xdotool key Return
  main=$(wait_window 960 30) || {
    shot "$login" 02-login-after-sign-in >/dev/null
    record sign-in failed "no main window within 30 s"
    return 1
  }
  record sign-in done "as demo; main window $(shot "$main" 02-main-window)"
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

# The settings button (right of the tab strip, at 823..853 x 4..34) opens the settings window.
step_settings() {
  have_settings || { record settings skipped "the settings window is not in this build"; return; }
  local before window end=$((SECONDS + 10))
  before=$(process_windows)
  click_at "$main" 838 19
  while [ $SECONDS -lt $end ]; do
    window=$(comm -13 <(echo "$before") <(process_windows) | head -1)
    [ -z "$window" ] || break
    sleep 0.2
  done
  [ -n "$window" ] || { record settings failed "no settings window within 10 s of the settings button"; return; }
  record settings done "$(shot "$window" 04-settings)"
}

step_list_remote() {
  have_folder_view || { record 'list Remote:\' skipped "the folder view is not in this build"; return; }
  record 'list Remote:\' skipped "the folder view is in this build, but this driver does not drive it yet"
}

step_upload_folder() {
  have_folder_view || { record 'upload folder' skipped "the folder view is not in this build"; return; }
  record 'upload folder' skipped "the folder view is in this build, but this driver does not drive it yet"
}

step_download() {  # engine name
  local step="download ($1)"
  have_folder_view || { record "$step" skipped "the folder view is not in this build"; return; }
  have_settings || { record "$step" skipped "the settings window (engine choice) is not in this build"; return; }
  record "$step" skipped "the folder view and settings are in this build, but this driver does not drive them yet"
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
    fi
  } | tee -a "$summary"
}

main_job() {
  summary=$out/summary.txt
  : >"$summary"
  start_x || return 1
  echo "Driving the main job on the private display $DISPLAY"
  if step_start_program && step_languages && step_sign_in; then
    step_tabs
    step_settings
    step_list_remote
    step_upload_folder
    step_download "UDP engine"
    step_download "OXTP engine"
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
