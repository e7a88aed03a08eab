<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>qarv::ui::TDesktopNotifier</name>
    <message>
        <location filename="../desktop_notifier.cpp" line="30"/>
        <source>Orvan Q3 视频转换</source>
        <translation>Orvan Q3 Video Converter</translation>
    </message>
    <message>
        <location filename="../desktop_notifier.cpp" line="32"/>
        <source>显示窗口</source>
        <translation>Show the window</translation>
    </message>
</context>
<context>
    <name>qarv::ui::TDropTarget</name>
    <message>
        <location filename="../drop_target.cpp" line="13"/>
        <source>松开即可转换</source>
        <translation>Drop to convert</translation>
    </message>
</context>
<context>
    <name>qarv::ui::TTrackChooser</name>
    <message>
        <location filename="../track_chooser.cpp" line="98"/>
        <source>声音和字幕</source>
        <translation>Sound and subtitles</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="107"/>
        <source>声音和字幕，按下可以更改</source>
        <translation>Sound and subtitles; press to change them</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="108"/>
        <source>更改声音或字幕</source>
        <translation>Change the sound or the subtitles</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="125"/>
        <source>声音</source>
        <translation>Sound</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="132"/>
        <source>字幕</source>
        <translation>Subtitles</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="134"/>
        <source>无字幕</source>
        <translation>No subtitles</translation>
    </message>
</context>
<context>
    <name>qarv::ui::TTrackNames</name>
    <message>
        <location filename="../track_chooser.cpp" line="16"/>
        <source>“%1”</source>
        <translation>&quot;%1&quot;</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="23"/>
        <source>中文</source>
        <translation>Chinese</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="23"/>
        <source>英语</source>
        <translation>English</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="23"/>
        <source>日语</source>
        <translation>Japanese</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="24"/>
        <source>韩语</source>
        <translation>Korean</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="24"/>
        <source>法语</source>
        <translation>French</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="24"/>
        <source>德语</source>
        <translation>German</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="25"/>
        <source>西班牙语</source>
        <translation>Spanish</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="25"/>
        <source>意大利语</source>
        <translation>Italian</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="25"/>
        <source>俄语</source>
        <translation>Russian</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="26"/>
        <source>葡萄牙语</source>
        <translation>Portuguese</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="26"/>
        <source>荷兰语</source>
        <translation>Dutch</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="26"/>
        <source>阿拉伯语</source>
        <translation>Arabic</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="27"/>
        <source>印地语</source>
        <translation>Hindi</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="27"/>
        <source>泰语</source>
        <translation>Thai</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="27"/>
        <source>越南语</source>
        <translation>Vietnamese</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="28"/>
        <source>波兰语</source>
        <translation>Polish</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="28"/>
        <source>瑞典语</source>
        <translation>Swedish</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="28"/>
        <source>土耳其语</source>
        <translation>Turkish</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="29"/>
        <source>乌克兰语</source>
        <translation>Ukrainian</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="38"/>
        <source>无声音</source>
        <translation>no sound</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="41"/>
        <location filename="../track_chooser.cpp" line="61"/>
        <source>音轨 %1</source>
        <translation>track %1</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="45"/>
        <location filename="../track_chooser.cpp" line="70"/>
        <source>字幕 %1</source>
        <translation>subtitles %1</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="45"/>
        <source>%1字幕</source>
        <translation>%1 subtitles</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="53"/>
        <source>单声道</source>
        <translation>mono</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="54"/>
        <source>立体声</source>
        <translation>stereo</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="55"/>
        <source>5.1 声道</source>
        <translation>5.1 channels</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="56"/>
        <source>7.1 声道</source>
        <translation>7.1 channels</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="57"/>
        <source>%1 声道</source>
        <translation>%1 channels</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="60"/>
        <source>解说</source>
        <translation>commentary</translation>
    </message>
    <message>
        <location filename="../track_chooser.cpp" line="68"/>
        <source>强制</source>
        <translation>forced</translation>
    </message>
</context>
<context>
    <name>qarv::ui::TVideoListModel</name>
    <message>
        <location filename="../video_list.cpp" line="29"/>
        <source>时长未知</source>
        <translation>length unknown</translation>
    </message>
    <message>
        <location filename="../video_list.cpp" line="30"/>
        <source>仅音频</source>
        <translation>audio only</translation>
    </message>
</context>
<context>
    <name>qarv::ui::TfrmQarvVideoEncodeHintForm</name>
    <message>
        <location filename="../hint_form.cpp" line="84"/>
        <source>把视频拖到这里</source>
        <translation>Drag a video here</translation>
    </message>
    <message>
        <location filename="../hint_form.cpp" line="85"/>
        <source>一次只能转换一个文件</source>
        <translation>One file at a time</translation>
    </message>
    <message>
        <location filename="../hint_form.cpp" line="86"/>
        <source>不支持这种文件格式</source>
        <translation>Unsupported file type</translation>
    </message>
    <message>
        <location filename="../hint_form.cpp" line="87"/>
        <source>这个文件没有视频画面</source>
        <translation>This file has no video</translation>
    </message>
    <message>
        <location filename="../hint_form.cpp" line="88"/>
        <source>播放器已拔出，转换已停止</source>
        <translation>Player unplugged, conversion stopped</translation>
    </message>
    <message>
        <location filename="../hint_form.cpp" line="89"/>
        <source>没有可以播放这个视频的程序</source>
        <translation>No app can play this video</translation>
    </message>
</context>
<context>
    <name>qarv::ui::TfrmQarvVideoEncodeMain</name>
    <message>
        <location filename="../main_form.cpp" line="52"/>
        <source>播放器空间不足</source>
        <translation>The player is full</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="54"/>
        <source>无法写入播放器</source>
        <translation>Cannot write to the player</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="56"/>
        <source>文件未能完整存入播放器</source>
        <translation>The file was not fully saved</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="58"/>
        <source>这个视频无法转换</source>
        <translation>Cannot convert this video</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="69"/>
        <source>Orvan Q3 视频转换</source>
        <translation>Orvan Q3 Video Converter</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="211"/>
        <source>加载文件出错！</source>
        <translation>The media libraries could not be loaded!</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="476"/>
        <source>排序：最新在前</source>
        <translation>Sort: newest</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="476"/>
        <source>排序：按名称</source>
        <translation>Sort: name</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="479"/>
        <source>改为按名称排序</source>
        <translation>Sort by name instead</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="479"/>
        <source>改为最新的在前</source>
        <translation>Put the newest first instead</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="557"/>
        <source>选择视频</source>
        <translation>Choose a video</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="558"/>
        <source>视频 (%1)</source>
        <translation>Videos (%1)</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="558"/>
        <source>所有文件 (*)</source>
        <translation>All files (*)</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="675"/>
        <source>上下黑边</source>
        <translation>letterboxed</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="676"/>
        <source>左右黑边</source>
        <translation>pillarboxed</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="677"/>
        <source>四周黑边</source>
        <translation>black all round</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="678"/>
        <source>全屏</source>
        <translation>full frame</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="681"/>
        <source>无声音</source>
        <translation>no sound</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="688"/>
        <source>%1 声道转立体声</source>
        <translation>%1 to stereo</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="690"/>
        <source>单声道</source>
        <translation>mono</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="690"/>
        <source>立体声</source>
        <translation>stereo</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="708"/>
        <source>播放器是只读的，视频无法存入
（写保护开关打开了吗？）</source>
        <translation>The player is read-only
(is its write protection on?)</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="714"/>
        <source>正在估算…</source>
        <translation>Estimating the size…</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="732"/>
        <source>播放器剩余 </source>
        <translation>free on the player: </translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="737"/>
        <source>放不下：还差约 %1
约 %2 · 剩余 %3</source>
        <translation>Will not fit: about %1 short
about %2 · %3 free</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="739"/>
        <source>播放器空间不足，这个视频放不下</source>
        <translation>Not enough room on the player for this video</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="739"/>
        <source>删除播放器上的一些视频后再试，或另选一个</source>
        <translation>Free some room on the player and try again, or choose another</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="765"/>
        <source>视频放不下</source>
        <translation>Too large to fit</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="781"/>
        <source>正在估算…
估算完成后开始转换</source>
        <translation>Estimating…
The conversion starts once it is done</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="836"/>
        <source>第 %1/%2 部分  </source>
        <translation>Part %1 of %2  </translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="910"/>
        <source>已存入 %1 个文件：%2 …</source>
        <translation>Saved as %1 files: %2 …</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="913"/>
        <source>、</source>
        <translation>, </translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="943"/>
        <source>已完成的前 %1 个部分留在播放器上，每个都能单独播放。</source>
        <translation>The parts finished before it (%1) stay on the player; each plays on its own.</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="1041"/>
        <source>播放器正在使用，无法弹出。关闭正在使用它的程序或窗口，再按“安全弹出”。</source>
        <translation>The player is in use and was not ejected. Close what uses it, then press Eject again.</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="1042"/>
        <source>无法弹出播放器。请在文件管理器中弹出它，或稍后再试。</source>
        <translation>The player could not be ejected. Eject it from the file manager, or try again later.</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="745"/>
        <source>约 </source>
        <translation>about </translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="744"/>
        <source>约 %1，将分成 %2 个文件存入
（FAT32 每个文件最大 4 GB）</source>
        <translation>about %1, written as %2 files
(FAT32 holds at most 4 GB a file)</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="804"/>
        <source>正在写入播放器…</source>
        <translation>Writing to the player…</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="837"/>
        <source>进度:</source>
        <translation>Progress:</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="837"/>
        <source>/秒</source>
        <translation>/s</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="838"/>
        <source>已转换</source>
        <translation>Converted</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="841"/>
        <source>  剩余 %1</source>
        <translation>  %1 left</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="873"/>
        <source>转换完成</source>
        <translation>Conversion done</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="876"/>
        <source>转换已停止</source>
        <translation>Conversion stopped</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="876"/>
        <source>播放器已拔出，已写入的部分留在播放器上</source>
        <translation>The player was unplugged; the part written stays on it</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="879"/>
        <location filename="../main_form.cpp" line="927"/>
        <source>转换失败</source>
        <translation>Conversion failed</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="898"/>
        <source>转换完成！</source>
        <translation>Done!</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="899"/>
        <source>视频已存入播放器</source>
        <translation>The video is on the player</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="900"/>
        <source>转换完成！视频已存入播放器</source>
        <translation>Done! The video is on the player</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="907"/>
        <location filename="../main_form.cpp" line="913"/>
        <source>已存入：</source>
        <translation>Saved as: </translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="929"/>
        <source>转换失败：</source>
        <translation>Conversion failed: </translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="941"/>
        <source>转换已取消，转换了一半的文件已从播放器删除。把视频拖到列表上可以重新开始。</source>
        <translation>Conversion cancelled; the unfinished file was removed from the player. Drop a video on the list to start again.</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="955"/>
        <source>已转换的部分留在播放器上，名为“%1”，可以播放到停止的地方。</source>
        <translation>What was converted stays on the player as &quot;%1&quot; and plays up to where it stopped.</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="959"/>
        <source>转换了一半的文件没能保存，下次连接播放器时会被删除。</source>
        <translation>The unfinished file could not be kept; it is removed the next time the player is connected.</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="961"/>
        <source>播放器在转换时被拔出，转换已停止。</source>
        <translation>The player was unplugged: the conversion stopped.</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="962"/>
        <source>重新连接播放器后可以再转换一次。</source>
        <translation>Connect the player again to convert once more.</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="1018"/>
        <source>正在弹出…</source>
        <translation>Ejecting…</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="1031"/>
        <source>现在可以拔下播放器了</source>
        <translation>The player can be unplugged now</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="130"/>
        <location filename="../main_form_screens.cpp" line="131"/>
        <source>关闭程序</source>
        <translation>Close the program</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="130"/>
        <source>关闭</source>
        <translation>Close</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="141"/>
        <source>窗口内容</source>
        <translation>Window content</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="141"/>
        <source>窗口比屏幕高：滚动可以看到其余部分</source>
        <translation>The window is taller than the screen: scroll to see the rest</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="152"/>
        <location filename="../main_form_screens.cpp" line="154"/>
        <source>请连接 Orvan Q3 播放器</source>
        <translation>Plug in your Orvan Q3</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="153"/>
        <source>视频转换助手：一拖即转，直接存入播放器</source>
        <translation>Video Converter: drop a video and it goes onto the player</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="161"/>
        <location filename="../main_form_screens.cpp" line="198"/>
        <location filename="../main_form_screens.cpp" line="199"/>
        <source>播放器中的视频</source>
        <translation>Videos on the player</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="165"/>
        <source>把视频拖到这里</source>
        <translation>Drag a video here</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="198"/>
        <source>把视频拖到这个列表上即可转换</source>
        <translation>Drop a video on this list to convert it</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="211"/>
        <location filename="../main_form_screens.cpp" line="221"/>
        <source>选择视频…</source>
        <translation>Choose a video…</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="221"/>
        <source>从文件夹中选择一个视频来转换</source>
        <translation>Pick a video from a folder to convert</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="765"/>
        <location filename="../main_form.cpp" line="772"/>
        <location filename="../main_form_screens.cpp" line="230"/>
        <location filename="../main_form_screens.cpp" line="233"/>
        <source>视频已就绪</source>
        <translation>Video ready</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="234"/>
        <source>我已准备好了，你呢？</source>
        <translation>Ready when you are</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="244"/>
        <source>开始转换</source>
        <translation>Convert</translation>
    </message>
    <message>
        <location filename="../main_form.cpp" line="770"/>
        <location filename="../main_form_screens.cpp" line="244"/>
        <source>把这个视频转换后存入播放器</source>
        <translation>Convert this video and save it onto the player</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="245"/>
        <source>重新选择</source>
        <translation>Choose again</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="245"/>
        <source>回到视频列表，另选一个视频</source>
        <translation>Back to the list to choose another video</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="281"/>
        <location filename="../main_form_screens.cpp" line="282"/>
        <source>正在转换…</source>
        <translation>Converting…</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="293"/>
        <source>转换进度</source>
        <translation>Conversion progress</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="302"/>
        <source>转换完成前请不要拔出播放器</source>
        <translation>Keep the player plugged in until done</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="303"/>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="303"/>
        <source>停止转换，不留下转换了一半的文件</source>
        <translation>Stop converting and leave no half-written file</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="320"/>
        <source>打开视频</source>
        <translation>Play video</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="320"/>
        <source>用电脑上的播放程序打开转换好的视频</source>
        <translation>Open the converted video in this computer&apos;s player</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="322"/>
        <source>返回</source>
        <translation>Back</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="322"/>
        <source>回到就绪的视频，再试一次</source>
        <translation>Back to the ready video, to try again</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="325"/>
        <source>再转一个</source>
        <translation>Next video</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="325"/>
        <source>回到视频列表，再转换一个视频</source>
        <translation>Back to the list to convert another video</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="327"/>
        <location filename="../main_form_screens.cpp" line="328"/>
        <source>弹出播放器，然后就可以拔下它了</source>
        <translation>Eject the player, then it can be unplugged</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="327"/>
        <source>安全弹出</source>
        <translation>Eject</translation>
    </message>
    <message>
        <location filename="../main_form_screens.cpp" line="329"/>
        <source>拔下播放器前请先安全弹出</source>
        <translation>Eject the player before unplugging it</translation>
    </message>
</context>
</TS>
