# bash completion for qarv-convert                                    -*- shell-script -*-
# Installed as share/bash-completion/completions/qarv-convert, which bash-completion loads the
# first time the command is completed. It needs none of bash-completion's helpers.

# A word of the command line as the shell would pass it: quotes and escapes gone, "~" expanded.
# Words that would run something when expanded are taken as they stand.
_qarv_convert_dequote() {
  local word=$1
  case $word in
    *'$'* | *'`'* | *'('* | *')'* | *';'* | *'|'* | *'&'* | *'<'* | *'>'*) REPLY=$word ;;
    *) eval "REPLY=$word" 2>/dev/null || REPLY=$word ;;
  esac
}

# The program's options, read from its own --help once per program: whatever it offers is offered.
_qarv_convert_options() {
  local prog=$1
  if [[ ${_qarv_convert_options_of-} != "$prog" ]]; then
    local help
    help=$("$prog" --help 2>/dev/null)
    _qarv_convert_option_list=$(
      {
        sed -n 's/^  \(-[a-zA-Z]\), --.*/\1/p' <<<"$help"
        grep -oE -- '--[a-z][a-z-]*' <<<"$help"
      } | sort -u
    )
    _qarv_convert_options_of=$prog
  fi
  printf '%s\n' "$_qarv_convert_option_list"
}

# The tracks of `file` that --audio (or --subtitles) can name: their numbers and languages, from
# `qarv-convert --probe --json` (its indented layout is the program's own).
_qarv_convert_tracks() {
  local prog=$1 option=$2 file=$3
  [[ -f $file ]] || return
  local json
  json=$("$prog" --probe --json -- "$file" 2>/dev/null) || return
  local list=audio_tracks
  [[ $option == --subtitles ]] && list=subtitle_tracks
  {
    [[ $option == --subtitles ]] && echo none
    awk -v list="$list" '$0 ~ "^  \"" list "\": \\[" { t = 1; next }
         t && /^  [\]]/ { exit }
         t && /^      "number": / { gsub(/[^0-9]/, ""); print }
         t && /^      "language": "/ { sub(/^      "language": "/, ""); sub(/",?$/, ""); print }' <<<"$json"
  } | sort -u
}

# The files the command converts: videos by their extension, and folders to go into; any file
# when no name fits.
_qarv_convert_files() {
  local cur=$1 videos_only=$2 f lower
  local IFS=$'\n'
  local -a found=()
  compopt -o filenames 2>/dev/null
  if [[ $videos_only == 1 ]]; then
    for f in $(compgen -f -- "$cur"); do
      lower=${f,,}
      if [[ -d $f ]]; then
        found+=("$f")
        continue
      fi
      case $lower in
        *.mp4 | *.m4v | *.mov | *.mkv | *.avi | *.wmv | *.asf | *.flv | *.webm | *.mpg | *.mpeg | *.mpeg4 | *.ts | \
          *.m2ts | *.3gp | *.rm | *.rmvb | *.vob | *.ogv | *.swf) found+=("$f") ;;
      esac
    done
  fi
  if [[ ${#found[@]} -eq 0 ]]; then
    mapfile -t found < <(compgen -f -- "$cur")
  fi
  COMPREPLY=("${found[@]}")
}

_qarv_convert() {
  local cword=$COMP_CWORD
  local cur=${COMP_WORDS[cword]} prev=${COMP_WORDS[cword - 1]-}
  # "--device=DIR": the shell splits the word at "=".
  if [[ $cur == = ]]; then
    cur=
  elif [[ $prev == = && $cword -ge 2 ]]; then
    prev=${COMP_WORDS[cword - 2]}
  fi
  local REPLY prog
  _qarv_convert_dequote "${COMP_WORDS[0]}"
  prog=$REPLY

  # The words around the cursor: whether the options have ended before it, how many operands
  # come before it, whether it is --thumbnail's, and the first file on the line.
  local i word value=0 ended=0 ended_here=0 operands=0 thumbnail=0 file=
  for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
    word=${COMP_WORDS[i]}
    ((i == cword)) && ended_here=$ended
    if ((value)); then  # an option's value, after its "=" where it has one
      [[ $word == = ]] || value=0
      continue
    fi
    ((i == cword)) && continue
    if ((!ended)); then
      case $word in
        --) ended=1; continue ;;
        -d | --device | --audio | --subtitles | -[!-]*d) value=1; continue ;;
        --thumbnail) thumbnail=1; continue ;;
        -*) continue ;;
      esac
    fi
    ((i < cword)) && operands=$((operands + 1))
    if [[ -z $file ]]; then
      _qarv_convert_dequote "$word"
      file=$REPLY
    fi
  done

  local IFS=$'\n'
  case $prev in
    -d | --device)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --audio | --subtitles)
      COMPREPLY=($(compgen -W "$(_qarv_convert_tracks "$prog" "$prev" "$file")" -- "$cur"))
      return
      ;;
  esac
  if [[ $cur == -* && $ended_here == 0 ]]; then
    COMPREPLY=($(compgen -W "$(_qarv_convert_options "$prog")" -- "$cur"))
    return
  fi
  # --thumbnail's second operand is the picture to write: any name.
  if ((thumbnail && operands == 1)); then
    _qarv_convert_files "$cur" 0
  else
    _qarv_convert_files "$cur" 1
  fi
}

complete -F _qarv_convert qarv-convert
