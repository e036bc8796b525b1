# The main job as a day of use under a private X server with a window manager and a tray host, driven
# with real X input (sourced by scripts/run when there is no display). Each step is one function that
# records what it did in the summary, "done" or "failed" with the reason; a step that fails ends the job
# non-zero, and a step that needs an earlier one that failed is not tried. No step goes around a fault of
# the program: every box is answered with one plain click, every click is made once.
# Needs: dist (the program folder), tools (the build's scripts folder with window_picture), out (the
# folder for the screenshots and the summary), demo_password, storage (the service's folder of the demo
# account), project (a folder in it) and local_dir (the data folder's parent); the local service running.
# CORVANE_MAIN_JOB_FOLDER=small sends a folder of 40 files (one of 24 MB) in place of the day's 300 files
# (three of 50 to 200 MB), for the suite.
# The caller runs stop_all on exit.

summary=
job_start=$SECONDS
failed=0
first_failure=
sample=
program=
x_pids=()
folder_kind=${CORVANE_MAIN_JOB_FOLDER:-day}
# The upload limit set in the settings window before the kill, in KB/s: it holds the large file's upload
# long enough to be killed in its middle.
upload_limit=20480
# The longest a whole upload or download of the folder may take, in seconds (the day's 488 MB need
# 24 s at the 20 MB/s limit).
transfer_seconds=300
if [ "$folder_kind" = small ]; then
  upload_limit=4096
  transfer_seconds=120
fi
# The service's folder where the OXTP engine's upload goes (a folder of the project, made at the start),
# so that the copy it stores is its own and not the UDP engine's.
oxtp_folder=by-oxtp
# The project's folder where the many small uploads go, each folder of many_local a task of its own: more
# tasks than the program reads back from the history in one batch (20 of a kind).
many_folder=many
many_tasks=24

# One line of the summary: the step, its result, the seconds since the job began and what it did.
record() {  # step, result, detail
  printf '%-26s %-7s %4ss  %s\n' "$1" "$2" "$((SECONDS - job_start))" "$3" | tee -a "$summary"
  [ "$2" != failed ] || { failed=1; first_failure=${first_failure:-$1}; }
}

# A private Xvfb (it picks its display) with openbox, so that windows are placed, stacked and focused,
# and a tray host where the program's icon docks.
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
  openbox --sm-disable >"$out/openbox.log" 2>&1 &
  x_pids+=($!)
  local i
  for i in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
  trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 32 --SetDockType false \
    --transparent false >"$out/trayer.log" 2>&1 &
  x_pids+=($!)
}

# Ends what start_x and start_program started; runs again harmlessly from the exit trap.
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

double_click_at() {  # window, x, y
  xdotool mousemove --window "$1" "$2" "$3" click --repeat 2 --delay 80 1
  sleep 0.5
}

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

# True once the window is gone from the program's visible windows, within the seconds.
window_gone() {  # window, seconds
  local end=$((SECONDS + $2))
  while [ $SECONDS -lt $end ]; do
    process_windows | grep -qx "$1" || return 0
    sleep 0.2
  done
  return 1
}

# A box answered as a user answers it: one click on its button, and the box is gone within 5 s.
answer_box() {  # box, x, y
  click_at "$1" "$2" "$3"
  window_gone "$1" 5
}

# The program of the program folder, with a home and a program folder of its own (links to the built
# one), so that the pickers start on its Desktop, nothing of the user's settings is read and its logs stay
# with this run. Each start of a run appends to program.log.
start_program() {  # step name, picture name
  mkdir -p "$out/home/Desktop" "$out/program"
  local entry
  for entry in "$dist"/*; do
    [ "$(basename "$entry")" = Logger ] || [ -e "$out/program/$(basename "$entry")" ] || ln -s "$entry" "$out/program/"
  done
  echo "---- $1 at $(date -u +%T)" >>"$out/program.log"
  CORVANE_PROGRAM_DIR=$out/program HOME=$out/home NO_AT_BRIDGE=1 GTK_IM_MODULE=gtk-im-context-simple GDK_BACKEND=x11 \
    GSETTINGS_BACKEND=memory "$dist/CorvaneSync" >>"$out/program.log" 2>&1 &
  program=$!
  login=$(wait_window 300 30) || { record "$1" failed "no login window within 30 s (see program.log)"; return 1; }
  record "$1" done "login window $(shot "$login" "$2")"
}

# The login window's language link (233..263 x 9..31) switches between the pack's two languages; the
# second click brings back the first, which the rest of the run keeps.
step_languages() {
  click_at "$login" 248 20
  local other
  other=$(shot "$login" 01-login-other-language) || { record languages failed "no picture"; return 1; }
  click_at "$login" 248 20
  record languages done "login window in the other language $other"
}

# The user and password typed into the login window's edits (user at y 121, password at y 156), then
# Enter, which signs in from anywhere in the window.
type_sign_in() {  # password
  click_at "$login" 155 121
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 15 demo
  click_at "$login" 155 156
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 15 "$1"
  xdotool key Return
}

# A wrong password first: the program says so in a box, which one click on its button closes; the login
# window takes the keyboard again. It is the first thing typed into the login window, so that its box is
# the first the window manager takes on in the session, when the manager is slowest to place a window:
# a program that took a window's place from the server too early sent this click to the window below.
step_wrong_password() {
  local step="wrong password" box picture
  box=$(new_window_after type_sign_in "not-$demo_password") ||
    { record "$step" failed "no box within 10 s of a wrong password $(shot_screen 02-wrong-password-failed)"; return 1; }
  picture=$(shot "$box" 02-wrong-password-box)
  # One button, centred at the foot of the box.
  local width height
  read -r width height < <(xdotool getwindowgeometry "$box" | sed -n 's/^ *Geometry: \([0-9]*\)x\([0-9]*\)/\1 \2/p')
  answer_box "$box" $((width / 2)) $((height - 30)) ||
    { record "$step" failed "the box took no click $picture $(shot_screen 02-wrong-password-box-stayed)"; return 1; }
  record "$step" done "the box $picture closed by one click"
}

step_sign_in() {  # [step name, picture name]
  local step=${1:-sign-in} picture=${2:-03-main-window}
  type_sign_in "$demo_password"
  main=$(wait_window 960 30) || {
    shot "$login" "$picture-login-after-sign-in" >/dev/null
    record "$step" failed "no main window within 30 s"
    return 1
  }
  record "$step" done "as demo; main window $(shot "$main" "$picture")"
}

# The tab strip's four tabs, 130 pixels wide from x 220: the folder view and the three task pages.
tab_x() { echo $((220 + 130 * $1 + 65)); }
show_tab() { click_at "$main" "$(tab_x "$1")" 34; }
# A task page's sub-tabs: the running tasks on the left, the finished ones on the right.
show_running() { click_at "$main" 426 75; }
show_finished() { click_at "$main" 530 75; }

step_tabs() {
  local names=(folder-view uploads downloads automatic) i
  for i in 1 2 3 0; do
    show_tab "$i"
    record "tab ${names[$i]}" done "$(shot "$main" "04-tab-$i-${names[$i]}")"
  done
}

# The settings button (right of the tab strip, at 823..853 x 4..34) opens the settings window; its
# close mark is at its top right, its OK at 468, 393 and its Cancel at 568, 393.
open_settings() { new_window_after click_at "$main" 838 19; }

# The transfer-line page's upload limit: its box (at 164, 321) ticked and the limit typed into its edit
# (335, 322), taken with OK. The settings file holds it at once.
step_upload_limit() {
  local step="upload limit" window
  window=$(open_settings) || { record "$step" failed "no settings window within 10 s of the settings button"; return 1; }
  click_at "$window" 164 321
  click_at "$window" 335 322
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 15 "$upload_limit"
  local picture
  picture=$(shot "$window" 05-settings-upload-limit)
  click_at "$window" 468 393
  window_gone "$window" 10 || { record "$step" failed "the settings window stayed after OK $picture"; return 1; }
  record "$step" done "$upload_limit KB/s $picture"
}

# The settings file's value of one setting.
setting() { sqlite3 "$local_dir/data/tovconfig.dat" "select value from main where name = '$1'" 2>/dev/null; }

# The folder list of the folder view: a header at y 97..121, then rows of 24 pixels (".." first, then
# the folders, then the files, each by name).
row_y() { echo $((136 + 24 * $1)); }

# The list keeps the service's order: a folder is found by its name with the search box (at 830, 76),
# after which the list shows ".." and the one match, in row 1.
search_row() {  # name
  click_at "$main" 830 76
  xdotool key --clearmodifiers ctrl+a BackSpace
  xdotool type --delay 15 "$1"
  xdotool key Return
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

# The folder picker ("Folder Select") shows with the keyboard; the folder's path is typed into its
# location and taken with its "_Select" button (Alt+S), which takes the typed folder itself. False when
# no picker shows or it does not close.
pick_folder() {  # path
  local end=$((SECONDS + 20)) picker=
  while [ -z "$picker" ] && [ $SECONDS -lt $end ]; do
    picker=$(xdotool search --onlyvisible --name '^Folder Select$' 2>/dev/null | tail -1)
    [ -n "$picker" ] || sleep 0.3
  done
  [ -n "$picker" ] || return 1
  sleep 1
  xdotool type --delay 30 "$1"
  sleep 1
  xdotool key alt+s
  end=$((SECONDS + 10))
  while [ $SECONDS -lt $end ]; do
    xdotool search --onlyvisible --name '^Folder Select$' >/dev/null 2>&1 || return 0
    sleep 0.2
  done
  return 1
}

# Every file of a folder as "<sha256>  <relative path>", and as "<size> <relative path>", sorted.
digests() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum); }
sizes() { (cd "$1" 2>/dev/null && find . -type f -printf '%s %p\n' | sort); }
total_bytes() { du -sb --apparent-size "$1" 2>/dev/null | cut -f1; }

# True once folder copy holds the files of folder source with the same sizes and every digest equal,
# within the seconds.
copy_matches() {  # source, copy, seconds
  local end=$((SECONDS + $3)) want
  want=$(sizes "$1")
  while [ $SECONDS -lt $end ]; do
    [ "$(sizes "$2")" = "$want" ] && [ "$(digests "$2")" = "$(digests "$1")" ] && return 0
    sleep 0.5
  done
  return 1
}

# copy_matches, with a line for the task summary either way.
compare_copy() {  # task, source, copy, seconds
  local files
  files=$(find "$2" -type f | wc -l)
  if copy_matches "$2" "$3" "$4"; then
    echo "  $1: $files files, every digest equal to the folder sent ($3)" >>"$out/tasks.txt"
    return 0
  fi
  echo "  $1: not equal after $4 s ($3); the differences:" >>"$out/tasks.txt"
  diff <(digests "$2") <(digests "$3" 2>/dev/null) | sed 's/^/    /' >>"$out/tasks.txt" || true
  return 1
}

# A file of that many bytes of random content.
random_file() {  # path, bytes
  mkdir -p "$(dirname "$1")"
  head -c "$2" /dev/urandom >"$1"
}

# The folder sent: many small files and a few large ones, in folders and under names with spaces, CJK,
# quotes, accents and ":"; sizes from empty to 2 MB for the small ones.
large_file=
make_sample() {  # folder
  local folders=("scenes" "渲染 结果" "café résumé" "it's \"quoted\"" "report 10:30" "deep/er/still")
  local names=("frame %04d.exr" "帧_%04d.png" "naïve façade %d.txt" "say \"hi\" 'there' %d.txt" "time 10:30:%02d.log")
  local small_sizes=(0 1 700 4096 65536 300000 2000000) count=296 i
  [ "$folder_kind" != small ] || count=38
  for i in $(seq 0 $((count - 1))); do
    # shellcheck disable=SC2059
    random_file "$1/${folders[$((i % 6))]}/$(printf "${names[$((i % 5))]}" "$i")" "${small_sizes[$((i % 7))]}"
  done
  printf 'the main job of %s\n' "$(date -u)" >"$1/notes 10:30.txt"
  if [ "$folder_kind" = small ]; then
    large_file="渲染 结果/scene: final.bin"
    random_file "$1/$large_file" $((24 << 20))
  else
    random_file "$1/scenes/take 1.mov" $((50 << 20))
    random_file "$1/café résumé/take \"2\".mov" $((120 << 20))
    large_file="渲染 结果/scene: final.bin"
    random_file "$1/$large_file" $((200 << 20))
  fi
}

# The folder view's tab, then the storage's project folder (made by scripts/run), the first folder row of
# the root.
open_project() {
  show_tab 0
  double_click_at "$main" 60 "$(row_y 0)"
}

step_list_remote() {
  show_tab 0
  local root
  root=$(shot "$main" 06-remote-root)
  open_project
  record 'list Remote:\' done "the root $root, then Remote:\\$project\\ $(shot "$main" 06-remote-project)"
}

# The start/stop button of the first row of a task page's list (rows of 40 pixels from y 127).
toggle_first_task() { click_at "$main" 801 147; }

# The remote copy's bytes hold still for a second (the task stopped), within the seconds.
bytes_hold_still() {  # folder, seconds
  local end=$((SECONDS + $2)) before after
  while [ $SECONDS -lt $end ]; do
    before=$(total_bytes "$1")
    sleep 1
    after=$(total_bytes "$1")
    [ "$before" != "$after" ] || { echo "$after"; return 0; }
  done
  return 1
}

# The remote copy's bytes go past a count, within the seconds.
bytes_grow_past() {  # folder, bytes, seconds
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt $end ]; do
    local have
    have=$(total_bytes "$1")
    [ "${have:-0}" -gt "$2" ] && return 0
    sleep 0.2
  done
  return 1
}

# "Upload folder" (entry 4 of the menu on the empty space below the rows) of the folder shown.
start_upload() {  # folder
  menu_entry "$main" 400 450 4
  pick_folder "$1"
}

# The upload over the UDP engine: its row pictured while it runs, stopped and started again with its
# button, and the program killed (SIGKILL) in the middle of the large file.
step_upload_udp_until_kill() {
  local step="upload (UDP engine)" remote=$storage/$project/$(basename "$sample")
  start_upload "$sample" ||
    { record "$step" failed "the folder picker did not take the folder $(shot_screen 07-upload-failed)"; return 1; }
  bytes_grow_past "$remote" 0 30 || { record "$step" failed "nothing arrived within 30 s"; return 1; }
  show_tab 1
  show_running
  record "$step" done "running $(shot "$main" 07-upload-udp-running)"
  toggle_first_task
  local held
  held=$(bytes_hold_still "$remote" 20) ||
    { record "task stopped" failed "the upload went on after its stop button $(shot "$main" 07-upload-stopped)"; return 1; }
  record "task stopped" done "at $held bytes $(shot "$main" 07-upload-stopped)"
  toggle_first_task
  bytes_grow_past "$remote" "$held" 30 ||
    { record "task started again" failed "nothing more arrived within 30 s $(shot "$main" 07-upload-restarted)"; return 1; }
  record "task started again" done "$(shot "$main" 07-upload-restarted)"
  # The kill, once the large file is partly stored.
  local large=$remote/$large_file full end=$((SECONDS + 300)) now=0
  full=$(stat -c %s "$sample/$large_file")
  while [ $SECONDS -lt $end ]; do
    now=$(stat -c %s "$large" 2>/dev/null || echo 0)
    [ "$now" -gt $((full / 10)) ] && break
    sleep 0.1
  done
  [ "$now" -gt $((full / 10)) ] && [ "$now" -lt "$full" ] ||
    { record "kill during upload" failed "the large file was not caught in its middle ($now of $full bytes)"; return 1; }
  kill -KILL "$program"
  wait "$program" 2>/dev/null || true
  program=
  record "kill during upload" done "SIGKILL at $now of $full bytes of $large_file"
}

# The settings after the restart: the file still holds the limit, and the window shows it.
step_setting_kept() {
  local step="setting kept" window limited value
  limited=$(setting limitsendspeed)
  value=$(setting maxsendspeed)
  window=$(open_settings) || { record "$step" failed "no settings window within 10 s of the settings button"; return 1; }
  local picture
  picture=$(shot "$window" 09-settings-after-kill)
  click_at "$window" 568 393  # Cancel
  window_gone "$window" 10 || { record "$step" failed "the settings window stayed after Cancel"; return 1; }
  [ "$limited" = 1 ] && [ "$value" = "$upload_limit" ] ||
    { record "$step" failed "the upload limit reads '$limited' '$value' after the kill $picture"; return 1; }
  record "$step" done "upload limit $value KB/s $picture"
}

# The interrupted task after the restart: its row shows its sizes from the history; it waits stopped
# until its start button is pressed, and then finishes.
step_interrupted_task_finishes() {
  local step="interrupted task" remote=$storage/$project/$(basename "$sample")
  show_tab 1
  show_running
  local picture progress
  picture=$(shot "$main" 08-interrupted-task)
  progress=$(sqlite3 "$local_dir/data/user/demo/History.dat" 'select progress from "Local HTTP" where type = 0' 2>/dev/null)
  [ -n "$progress" ] && [ "${progress%%.*}" -lt 100 ] ||
    { record "$step" failed "the history holds the interrupted upload at progress '$progress' $picture"; return 1; }
  toggle_first_task
  compare_copy "upload (UDP engine)" "$sample" "$remote" "$transfer_seconds" ||
    { record "$step" failed "the remote copy did not match in time $picture $(shot "$main" 08-interrupted-failed)"; return 1; }
  show_finished
  record "$step" done "shown $picture, finished $(shot "$main" 08-interrupted-finished)"
}

# A download of a folder of the folder view (a row of the list) into a new local folder.
download_row() {  # row, target
  mkdir -p "$2"
  click_at "$main" 60 "$(row_y "$1")"
  # Entry 7: "Download to...".
  menu_entry "$main" 60 "$(row_y "$1")" 7
  pick_folder "$2"
}

step_download() {  # engine name
  local step="download ($1)" target=$out/downloads/${1// /-} tag=${1%% *}
  search_row "$(basename "$sample")"
  shot "$main" "10-remote-before-$tag-download" >/dev/null
  download_row 1 "$target" ||
    { record "$step" failed "the folder picker did not take the folder $(shot_screen "10-download-$tag-failed")"; return 1; }
  compare_copy "download ($1)" "$sample" "$target/$(basename "$sample")" "$transfer_seconds" ||
    { record "$step" failed "the downloaded copy did not match in time"; return 1; }
  # Which engine carried it, as the program logs each request.
  local engine_tag=UDX
  [ "$1" = "UDP engine" ] || engine_tag=Orvix
  echo "    requests over the $1 in the program's log: $(cat "$out"/program/Logger/*/CorvaneSync*.log 2>/dev/null |
    grep -c "DownloadFile Msg has been sent:.*($engine_tag)")" >>"$out/tasks.txt"
  show_tab 2
  show_finished
  record "$step" done "into $target $(shot "$main" "10-downloads-$tag")"
}

# Many small uploads, each a folder of one file picked in turn: each is a task, and together they are more
# finished tasks than one batch of the history holds. They go into two folders of the project's "many"
# folder, twelve into each, so that the list keeps empty space below its rows for the menu.
step_many_uploads() {
  local step="many uploads" local_many=$out/many i half
  for i in $(seq -w 1 "$many_tasks"); do
    half=left
    [ $((10#$i)) -le $((many_tasks / 2)) ] || half=right
    random_file "$local_many/$half/batch $i/shot $i.exr" $((1000 * 10#$i))
  done
  # From the project folder, where the download before left the folder view.
  show_tab 0
  search_row "$many_folder"
  double_click_at "$main" 60 "$(row_y 1)"
  for half in left right; do
    search_row "$half"
    double_click_at "$main" 60 "$(row_y 1)"
    for i in "$local_many/$half"/*; do
      menu_entry "$main" 400 520 4
      pick_folder "$i" ||
        { record "$step" failed "the folder picker did not take $i $(shot_screen 10-many-failed)"; return 1; }
      # Each stored before the next is picked, as a user sees the last one done.
      copy_matches "$i" "$storage/$project/$many_folder/$half/$(basename "$i")" 60 ||
        { record "$step" failed "$(basename "$i") was not stored within 60 s $(shot "$main" 10-many-failed)"; return 1; }
    done
    double_click_at "$main" 60 "$(row_y 0)"  # back up to "many"
  done
  compare_copy "$many_tasks uploads" "$local_many" "$storage/$project/$many_folder" "$transfer_seconds" ||
    { record "$step" failed "the remote copies did not match in time $(shot "$main" 10-many-failed)"; return 1; }
  double_click_at "$main" 60 "$(row_y 0)"  # back up to the project
  show_tab 1
  show_finished
  record "$step" done "$many_tasks folders, each a task $(shot "$main" 10-many-finished)"
}

# The settings window's engine box (its list opened, one entry down: the OXTP engine, which shows only
# when the site has OXTP servers), taken with OK ("OK" at 468, 393): the engine question and the
# restart notice are answered with OK, and the program starts its next life in the same process, where
# the user signs in again.
step_engine_oxtp() {
  local step="engine OXTP" window box chosen
  history_at_restart=$(history_rows)
  window=$(open_settings) || { record "$step" failed "no settings window within 10 s of the settings button"; return 1; }
  click_at "$window" 290 67
  xdotool key Down Return
  chosen=$(shot "$window" 11-settings-oxtp-engine)
  box=$(new_window_after click_at "$window" 468 393) || {
    record "$step" failed "no engine question after OK (the engine box may offer no OXTP engine) $chosen"
    return 1
  }
  shot "$box" 11-engine-question >/dev/null
  # The restart notice shows in the question's place: the window that is new since the answer (the
  # tray icon is a window of the program too, so only what is new counts).
  local before end notice=
  before=$(process_windows)
  answer_box "$box" 240 128 || { record "$step" failed "the engine question took no click $(shot_screen 11-failed)"; return 1; }
  end=$((SECONDS + 10))
  while [ $SECONDS -lt $end ]; do
    notice=$(comm -13 <(echo "$before") <(process_windows) | head -1)
    [ -z "$notice" ] || break
    sleep 0.2
  done
  [ -n "$notice" ] || { record "$step" failed "no restart notice after the engine question $(shot_screen 11-failed)"; return 1; }
  shot "$notice" 11-restart-notice >/dev/null
  answer_box "$notice" 175 123 || { record "$step" failed "the restart notice took no click $(shot_screen 11-failed)"; return 1; }
  login=$(wait_window 300 30) || { record "$step" failed "no login window of the next life within 30 s"; return 1; }
  shot "$login" 12-login-after-restart >/dev/null
  step_sign_in "sign-in after restart" 12-main-window-oxtp || return 1
  record "$step" done "chosen in the settings window $chosen, kept after the restart"
}

# The upload over the OXTP engine, into the project's folder of its own.
step_upload_oxtp() {
  local step="upload (OXTP engine)" remote=$storage/$project/$oxtp_folder/$(basename "$sample")
  open_project
  search_row "$oxtp_folder"
  double_click_at "$main" 60 "$(row_y 1)"
  shot "$main" 13-remote-oxtp-folder >/dev/null
  start_upload "$sample" ||
    { record "$step" failed "the folder picker did not take the folder $(shot_screen 13-upload-failed)"; return 1; }
  bytes_grow_past "$remote" 0 30 || { record "$step" failed "nothing arrived within 30 s $(shot "$main" 13-upload-oxtp-failed)"; return 1; }
  show_tab 1
  show_running
  local running
  running=$(shot "$main" 13-upload-oxtp-running)
  compare_copy "upload (OXTP engine)" "$sample" "$remote" "$transfer_seconds" ||
    { record "$step" failed "the remote copy did not match in time $running"; return 1; }
  show_finished
  record "$step" done "running $running, finished $(shot "$main" 13-upload-oxtp-finished)"
}

history_rows() { sqlite3 "$local_dir/data/user/demo/History.dat" "select count(*) from \"Local HTTP\" ${1:-}" 2>/dev/null; }
# The program's log in time order; lines of one second keep their order in the log.
program_log() {
  local files=()
  mapfile -t files < <(ls -v "$out"/program/Logger/*/CorvaneSync*.log 2>/dev/null)
  [ "${#files[@]}" -gt 0 ] || return 0
  cat "${files[@]}" | sort -s -t']' -k1,1
}
# The sum of the counts after MARK (e.g. "posted:") in the program's last life, from its sign-in on: the
# rows of the history it read back ("size:"), and of those the ones it handed to the task pages batch by
# batch ("posted:").
history_rows_logged() {
  program_log | awk -v mark="$1" '/PrepareUserFile/ { n = 0 }
    index($0, mark) { v = substr($0, index($0, mark) + length(mark)); n += v + 0 } END { print n + 0 }'
}
history_at_restart=

# Every task of the run is in the history file, finished; the last life read back every task the history
# held at its start, and the task pages show them.
step_history() {
  local step=history rows unfinished read shown
  rows=$(history_rows)
  unfinished=$(history_rows "where progress < 100")
  read=$(history_rows_logged "ReadHistoryItem size:")
  shown=$(history_rows_logged "PostHistoryItems posted:")
  show_tab 1
  show_finished
  local uploads downloads
  uploads=$(shot "$main" 14-history-uploads)
  show_tab 2
  show_finished
  downloads=$(shot "$main" 14-history-downloads)
  local tasks=$((4 + many_tasks))
  [ "$rows" = "$tasks" ] && [ "$unfinished" = 0 ] ||
    { record "$step" failed "$rows tasks in the history, $unfinished unfinished, of $tasks finished $uploads $downloads"; return 1; }
  [ "$read" = "$history_at_restart" ] ||
    { record "$step" failed "the restart read $read of the history's $history_at_restart tasks $uploads $downloads"; return 1; }
  [ "$shown" = "$history_at_restart" ] ||
    { record "$step" failed "the task pages were given $shown of the history's $history_at_restart tasks $uploads $downloads"; return 1; }
  record "$step" done "$tasks tasks, each finished, $read read back at the restart and $shown given to the task pages: uploads $uploads, downloads $downloads"
}

# The centre of the program's icon in the tray host's panel, as "x y" on the screen, once it has docked.
tray_icon_centre() {
  local end=$((SECONDS + 10)) panel line
  while [ $SECONDS -lt $end ]; do
    panel=$(xdotool search --classname '^panel$' 2>/dev/null | head -1)
    if [ -n "$panel" ]; then
      # xwininfo's tree lines end with the size, the place in the parent and the place on the screen.
      line=$(xwininfo -tree -id "$panel" 2>/dev/null | sed -n 's/.*) *\([0-9]*\)x\([0-9]*\)+[-0-9]*+[-0-9]* *+\([-0-9]*\)+\([-0-9]*\)$/\1 \2 \3 \4/p' |
        awk '$1 >= 8 && $1 <= 64 && $2 >= 8 && $2 <= 64 { print $3 + int($1 / 2), $4 + int($2 / 2); exit }')
      [ -z "$line" ] || { echo "$line"; return 0; }
    fi
    sleep 0.2
  done
  return 1
}

# The program's processes still running (the program, its updater, oxcp of the OXTP engine), one pid a
# line; the local service of the same folder is not the program's.
program_processes() {
  local pid exe
  for pid in /proc/[0-9]*; do
    exe=$(readlink "$pid/exe" 2>/dev/null) || continue
    case $exe in "$dist"/CorvaneSync | "$dist"/Update | "$dist"/module/oxcp) echo "${pid#/proc/}" ;; esac
  done
}

# Quit from the tray menu (a right click on the icon, its first entry): the program ends by itself and
# leaves no process of the program folder.
step_quit_from_tray() {
  local step="quit from the tray" centre x y menu
  centre=$(tray_icon_centre) || { record "$step" failed "no icon in the tray $(shot_screen 15-tray-failed)"; return 1; }
  read -r x y <<<"$centre"
  xdotool mousemove "$x" "$y"
  menu=$(new_window_after xdotool click 3) || { record "$step" failed "no tray menu $(shot_screen 15-tray-failed)"; return 1; }
  # The menu is a pop-up of the screen, pictured with it.
  local picture
  sleep 0.5
  picture=$(shot_screen 15-tray-menu)
  xdotool key Down Return
  local end=$((SECONDS + 30))
  while [ $SECONDS -lt $end ] && kill -0 "$program" 2>/dev/null; do sleep 0.2; done
  kill -0 "$program" 2>/dev/null && { record "$step" failed "the program still runs 30 s after Quit $picture"; return 1; }
  local status=0
  wait "$program" || status=$?
  program=
  local left
  left=$(program_processes | tr '\n' ' ')
  [ -z "$left" ] || { record "$step" failed "processes left: $left"; return 1; }
  record "$step" done "ended with status $status, no process left; the menu $picture"
}

# The summary of the tasks: each uploaded or downloaded folder's digests against the folder sent.
summarize_tasks() {
  {
    echo
    echo "Tasks:"
    if [ ! -s "$out/tasks.txt" ]; then
      echo "  none: no upload or download finished"
    else
      cat "$out/tasks.txt"
      echo "  the folder sent ($(basename "$sample")): $(find "$sample" -type f | wc -l) files, $(total_bytes "$sample") bytes"
      echo "  SHA-256 of each file: $out/sent.sha256"
    fi
  } | tee -a "$summary"
  [ -d "$sample" ] && digests "$sample" >"$out/sent.sha256"
}

# The day: each step runs when the steps before it did; a check that fails (a setting, the history) is
# recorded and the day goes on, so that one run shows every fault it meets.
day_of_use() {
  start_program start 01-login &&
    step_wrong_password &&
    step_languages &&
    step_sign_in &&
    step_tabs &&
    step_upload_limit &&
    step_list_remote &&
    step_upload_udp_until_kill &&
    start_program "start after the kill" 08-login-after-kill &&
    step_sign_in "sign-in after the kill" 08-main-window-after-kill &&
    { step_setting_kept || true; } &&
    step_interrupted_task_finishes &&
    { open_project; step_download "UDP engine"; } &&
    step_many_uploads &&
    step_engine_oxtp &&
    step_upload_oxtp &&
    { open_project; step_download "OXTP engine"; } &&
    { step_history || true; } &&
    step_quit_from_tray
}

main_job() {
  summary=$out/summary.txt
  : >"$summary"
  sample=$out/upload-$(basename "$out")
  job_start=$SECONDS
  mkdir -p "$storage/$project/$oxtp_folder" "$storage/$project/$many_folder/left" "$storage/$project/$many_folder/right"
  make_sample "$sample"
  echo "The folder sent: $(find "$sample" -type f | wc -l) files, $(total_bytes "$sample") bytes" | tee -a "$summary"
  start_x || return 1
  echo "Driving the main job on the private display $DISPLAY"
  day_of_use || failed=1
  summarize_tasks
  stop_all
  echo "The job took $((SECONDS - job_start)) s" | tee -a "$summary"
  if [ $failed -ne 0 ]; then
    echo "Main job: failed at the step \"${first_failure:-start of the X server}\"" | tee -a "$summary"
  else
    echo "Main job: complete" | tee -a "$summary"
  fi
  return $failed
}
