#!/usr/bin/env python3
"""Writes src/text/char_table.cpp, the built-in table of 2,999 character pairs.

Each row pairs a source, a JIS X 0208 character that the game's Shift-JIS text can hold, with the
character drawn in its place: a Chinese character that JIS X 0208 lacks and code page 936 has.
Wherever one exists, a row is a real correspondence: a Japanese or traditional form carrying its
simplified Chinese form. The rows left over pair spare JIS X 0208 kanji with the remaining Chinese
characters, in a fixed order. Characters are classified with Python's own codecs only: cp932 for
code page 932 and gbk for code page 936, by byte ranges, exact round trips only.

The correspondences were taken from the Unicode Han Database (Unihan 15.0, as Debian's unicode-data
package installs it) with --derive and reviewed by hand: REJECTED holds the links judged too loose,
EXTRA_PAIRS Japanese forms that the database does not link to their Chinese forms.

    gen_char_table.py                  write src/text/char_table.cpp
    gen_char_table.py --check          exit 1 if the committed file differs from a fresh one
    gen_char_table.py --derive [DIR]   print the derived blocks from the Unihan files in DIR
                                       (default /usr/share/unicode)
"""

import argparse
import bz2
import hashlib
import pathlib
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = ROOT / "src" / "text" / "char_table.cpp"

ROWS = 2999
SOURCE_KANJI = {"kanji1": 1055, "kanji2": 1942}   # JIS X 0208 first and second level
SOURCES_IN_GB2312 = 53
DRAWN_HANZI = {"hanzi1": 1378, "hanzi2": 1488, "gbk": 131}   # GB2312 levels, GBK only
DRAWN_IBM_EXTENSION = 46
MARKS = {"\u30fb": "\u00b7", "\u30fc": "\u2014"}   # katakana middle dot, prolonged sound mark

# Rows that stand at fixed places: row -> (source, drawn).
FIXED_ROWS = {
    0: ("這", "这"), 1: ("説", "说"), 2: ("為", "为"), 3: ("凜", "你"), 4: ("們", "们"),
    5: ("時", "时"), 6: ("過", "过"), 7: ("対", "对"), 8: ("麼", "么"), 9: ("瑤", "她"),
    61: ("徳", "德"), 324: ("夥", "伙"), 1239: ("釛", "砆"),
    2994: ("齔", "龀"), 2995: ("姶", "胨"), 2996: ("鱠", "鲙"),
    2997: ("\u30fb", "\u00b7"), 2998: ("\u30fc", "\u2014"),
}

# --- Classification --------------------------------------------------------------------------


def code(ch, codec):
    """The bytes of ch in codec as one big-endian integer, or None without an exact round trip."""
    try:
        data = ch.encode(codec)
        if data.decode(codec) != ch:
            return None
    except UnicodeError:
        return None
    return int.from_bytes(data, "big")


def sjis_class(ch):
    """Where ch lies in code page 932: kanji1, kanji2, jis (other JIS X 0208), ibm, other or None."""
    value = code(ch, "cp932")
    if value is None:
        return None
    if 0x889F <= value <= 0x9872:
        return "kanji1"
    if 0x989F <= value <= 0xEAA4:
        return "kanji2"
    lead = value >> 8
    if 0x81 <= lead <= 0x84 or 0x88 <= lead <= 0x9F or 0xE0 <= lead <= 0xEA:
        return "jis"
    if 0xED40 <= value <= 0xEEFC or 0xFA40 <= value <= 0xFC4B:
        return "ibm"
    return "other"


def gb_class(ch):
    """Where ch lies in code page 936: hanzi1, hanzi2, gb2312 (other rows), gbk, single or None."""
    value = code(ch, "gbk")
    if value is None:
        return None
    if value < 0x100:
        return "single"
    lead, trail = value >> 8, value & 0xFF
    if trail >= 0xA1 and 0xB0 <= lead <= 0xD7:
        return "hanzi1"
    if trail >= 0xA1 and 0xD8 <= lead <= 0xF7:
        return "hanzi2"
    if trail >= 0xA1 and 0xA1 <= lead <= 0xA9:
        return "gb2312"
    return "gbk"


def is_ideograph(ch):
    return 0x4E00 <= ord(ch) <= 0x9FFF


def can_be_source(ch):
    return is_ideograph(ch) and sjis_class(ch) in SOURCE_KANJI


def can_be_drawn(ch):
    return is_ideograph(ch) and gb_class(ch) in DRAWN_HANZI and sjis_class(ch) in (None, "ibm")


def in_gb2312(ch):
    return gb_class(ch) in ("hanzi1", "hanzi2")


def ideographs():
    return (chr(cp) for cp in range(0x4E00, 0xA000))


# --- Correspondences -------------------------------------------------------------------------

# Links between a Japanese character and a Chinese candidate that Unihan's semantic and
# traditional variants give but that are not the same character in another form: radical forms,
# formal numerals, different words that once shared a meaning.
REJECTED = """
七柒 三叁 二贰 弍贰 人亻 刀刂 心忄 手扌 水氵 火灬 犬犭 示礻 衣衤 艸艹 草艹 阜阝 彑彐 糸纟 言讠
金钅 食饣 他她 儻倘 冱沪 凛懔 劈擗 協勰 恊勰 只戠 哂吲 坏坯 奈柰 奕弈 嵩崧 幵开 幺么 征徵 徹澈
忤迕 恩摁 掃埽 攀扳 攪搞 於亏 旋镟 棹桌 椹葚 榛亲 槌棰 槎楂 欸唉 沈渖 沱沲 泥坭 洞峒 烟菸 煙菸
煬烊 疹胗 瞠瞪 瞥苤 船舡 菰菇 蓖萆 蔔菔 蚪虬 螳螗 螺蠃 警儆 踏蹋 逮迨 郤郄 鉈砣 鍛煅 鏐鎏 雍邕
默嘿 齦啃 仇雠 創戗 嬌挢 寡关 岡岗 崗冈 帳账 徠俫 御驭 悶懑 懣闷 柳柽 條粜 梟鸮 榎槚 橇鞒 櫃匮
櫃馈 匱馈 溽缛 澳袄 濱濒 瀕滨 燒箫 簫烧 疸瘅 皓颢 皺绉 眇缈 砌纤 穎颕 箴针 簣蒉 綫缐 耕简 耙钯
膾鲙 鱠脍 虜掳 誤悮 談谭 譚谈 辨辩 鐶锾 閻闫 鮎鲶 鯰鲇 鰌鱿 饋匮 饋柜 豫预 誚谯 巉崭 寔实 塢邬
"""

# Japanese forms whose Chinese counterpart the database does not link, checked by hand. None of
# them is a GB2312 character, which the translation's own text might use.
EXTRA_PAIRS = """
産产 倶俱 焔焰 漑溉 喩喻 姫姬 汚污 頽颓 掻搔 戻戾 鉱矿 沢泽 駅驿 訳译 択择 釈释 斎斋 弐贰
亀龟 勲勋 剤剂 圧压 囲围 拡扩 穏稳 桟栈 銭钱 覚觉 挙举 駆驱 権权 歓欢 観观 勧劝 臓脏 逓递
鋳铸 蛍萤 営营 労劳 栄荣 桜樱 覧览 蝋蜡 猟猎 塁垒 継继 縄绳 蝿蝇 譲让 醸酿 錬炼 練练 霊灵 齢龄
鶏鸡 経经 軽轻 験验 険险 検检 剣剑 倹俭 関关 図图 発发 廃废 郷乡 響响 頻频 瀬濑 頼赖 浄净 偽伪
節节 巣巢 単单 弾弹 獣兽 戦战 悩恼 脳脑 奨奖 専专 伝传 転转 変变 艶艳 絵绘 帰归 犠牺 済济 賛赞
歯齿 渋涩 粛肃 総总 続续 遅迟 読读 辺边 豊丰 満满
"""

# Derived with --derive: each word is a source followed by its drawn candidates, best first.
CORRESPONDENCES = """
両两 亜亚 亞亚 伝传 佇伫 侖仑 侶侣 俔伣 俥伡 倆俩 倉仓 們们 倣仿 値值 倫伦 倹俭 偉伟 偐赝 側侧 偵侦 偸偷 偽伪
傘伞 備备 傭佣 傳传 傴伛 債债 傷伤 傾倾 僂偻 僅仅 僉佥 僑侨 僞伪 僥侥 儀仪 儂侬 億亿 儉俭 儔俦 儕侪 償偿 優优
儲储 儷俪 儺傩 儻傥 儼俨 兌兑 兩两 兪俞 円圆 冪幂 凍冻 処处 凱凯 別别 刪删 剄刭 則则 剛刚 剣剑 剴剀 創创 劃划
劇剧 劉刘 劍剑 劑剂 劒剑 勁劲 動动 勗勖 務务 勝胜 勞劳 勢势 勳勋 勸劝 匯汇 匱匮柜 匳奁 協协 単单 厠厕 厭厌 厳严
叢丛 吶呐讷 呂吕 呉吴 呑吞 咼呙 員员 唄呗 問问 啓启 喚唤 喪丧 喬乔 單单 嗇啬 嗚呜 嘆叹 嘔呕 嘖啧 嘗尝 嘩哗 嘯啸
嘸呒 噴喷 噸吨 嚀咛 嚇吓 嚴严 嚶嘤 囀啭 囁嗫 囂嚣 囈呓 団团 圍围 園园 圓圆 圖图 團团 執执 堅坚 堊垩 堝埚 堯尧
報报 場场 塁垒 塊块 塋茔 塒埘 塗涂 塢坞 塩盐 塲场 塵尘 塹堑 増增 墜坠 墳坟 墻墙 墾垦 壇坛 壓压 壘垒 壙圹 壜坛
壟垄 売卖 壺壶 壼壸 変变 夥伙 夾夹 奐奂 奨奖 奩奁 奪夺 奬奖 奮奋 妝妆 妬妒 姉姊 娯娱 婁娄 婦妇 媼媪 媽妈 嫗妪
嫺娴 嫻娴 嬋婵 嬌娇 嬪嫔 嬰婴 孫孙 実实 宮宫 寛宽 實实 寧宁 審审 寵宠 専专 專专 尋寻 對对 導导 尭尧 屓屃 層层
岡冈 島岛 崗岗 崙仑 崢峥 嵐岚 嶄崭 嶇岖 嶋岛 嶢峣 嶮崄 嶺岭 嶼屿 巒峦 巣巢 帋纸 帥帅 師师 帯带 帳帐 帶带 幀帧
幃帏 幇帮 幗帼 幟帜 幣币 庁厅 庫库 廁厕 廂厢 廟庙 廡庑 廢废 廩廪 廬庐 廳厅 張张 強强 弾弹 彈弹 彊强 彙汇 徠徕
復复 徳德 徴徵 徹彻 応应 悪恶 悳德 悵怅 悶闷 惡恶 惱恼 惻恻 愍悯 愛爱 愨悫 愬诉 愴怆 愾忾 慂恿 態态 慍愠 慙惭
慚惭 慟恸 慣惯 慫怂 慮虑 慳悭 慶庆 憂忧 憊惫 憖慭 憚惮 憤愤 憫悯 憮怃 憲宪 憶忆 懇恳 應应 懌怿 懍懔 懐怀 懣懑
懲惩 懶懒 懷怀 懸悬 懺忏 懽欢 懾慑 戉钺 戔戋 戦战 戯戏 戰战 戲戏 戸户 捫扪 掃扫 掲揭 揀拣 揚扬 換换 揮挥 揺摇
損损 搖摇 搗捣 搶抢 摂摄 摯挚 摶抟 撃击 撈捞 撓挠 撥拨 撫抚 撲扑 撻挞 擁拥 擇择 擠挤 擣捣 擧举 擬拟 擯摈 擱搁
擲掷 擴扩 擺摆 擾扰 攅攒 攝摄 攣挛 攤摊 攪搅 攬揽 敗败 敵敌 斂敛 斃毙 斉齐 斬斩 時时 晩晚 暁晓 暈晕 暉晖 暘旸
暢畅 暦历 暫暂 曄晔 曇昙 曉晓 曖暧 曠旷 書书 朧胧 朶朵 東东 柵栅 査查 栄荣 桜樱 梔栀 梟枭 梹槟 棗枣 棟栋 棧栈
椏桠 検检 楊杨 楓枫 楞棱 業业 極极 楽乐 榮荣 榲榅 榿桤 構构 槍枪 様样 槧椠 樂乐 樅枞 標标 樣样 樹树 樺桦 橈桡
橋桥 橢椭 檢检 檣樯 檳槟 檸柠 檻槛 櫃柜 櫓橹 櫚榈 櫛栉 櫞橼 櫟栎 櫨栌 櫪枥 櫺棂 櫻樱 欄栏 權权 欒栾 欖榄 欽钦
歎叹 歟欤 歡欢 歩步 歳岁 歴历 歸归 歿殁 殞殒 殤殇 殫殚 殯殡 殲歼 殺杀 殻壳 殼壳 毀毁 毎每 毘毗 氈毡 洶汹 浹浃
淨净 淪沦 渇渴 渉涉 渙涣 減减 渦涡 測测 渾浑 湊凑 湯汤 溝沟 滄沧 滅灭 滌涤 滝泷 滬沪 滲渗 滸浒 滾滚 滿满 漁渔
漢汉 漣涟 漬渍 漲涨 漸渐 漿浆 潁颍 潔洁 潤润 潯浔 潰溃 澀涩 澁涩 澆浇 澗涧 澤泽 濁浊 濃浓 濘泞 濟济 濫滥 濱滨
濶阔 濺溅 濾滤 瀉泻 瀋渖 瀏浏 瀕濒 瀘泸 瀝沥 瀟潇 瀧泷 瀬濑 瀲潋 瀾澜 灘滩 災灾 為为 烏乌 焼烧 煉炼 煢茕 煥焕
煩烦 煬炀 熱热 熾炽 燒烧 營营 燦灿 燭烛 燼烬 爍烁 爛烂 爲为 爺爷 爾尔 牆墙 牋笺 牘牍 牽牵 犖荦 犢犊 犧牺 狽狈
獄狱 獅狮 獎奖 獣兽 獪狯 獰狞 獲获 獵猎 獸兽 獺獭 現现 琺珐 琿珲 瑣琐 瑩莹 瑪玛 環环 璽玺 瓊琼 瓏珑 瓔璎 甌瓯
甎砖 甞尝 甦稣 畆亩 畝亩 畢毕 異异 畳叠 疊叠 痙痉 痩瘦 痺痹 痾疴 瘋疯 瘍疡 瘡疮 瘧疟 瘻瘘 療疗 癆痨 癇痫 癘疠
癧疬 癩癞 癬癣 癰痈 癲癫 發发 皚皑 皸皲 皺皱 盞盏 監监 盤盘 盧卢 盪荡 県县 瞞瞒 瞶瞆 瞹暧 瞼睑 矚瞩 矯矫 硯砚
碩硕 確确 碼码 磑硙 磚砖 磧碛 磯矶 磽硗 礎础 礦矿 礫砾 礬矾 禍祸 禎祯 禿秃 稈秆 稜棱 種种 積积 穎颖 穡穑 穢秽
穩稳 穫获 穽阱 窩窝 窪洼 窮穷 窯窑 窰窑 窶窭 窺窥 竄窜 竅窍 竇窦 竈灶 竚伫 竜龙 竪竖 競竞 筆笔 筧笕 箋笺 節节
篋箧 篤笃 篩筛 篳筚 簀箦 簍篓 簒篡 簡简 簣篑 簫箫 簽签 簾帘 籃篮 籌筹 籟籁 籠笼 籬篱 粧妆 糞粪 糲粝 糴籴 糶粜
糺纠 糾纠 紀纪 紂纣 約约 紅红 紆纡 紋纹 納纳 紐纽 純纯 紕纰 紗纱 紘纮 紙纸 級级 紛纷 紜纭 紡纺 紬绸 細细 紲绁
紳绅 紵纻 紹绍 紺绀 紿绐 終终 組组 絆绊 絎绗 結结 絖纩 絛绦 絞绞 絡络 絢绚 給给 絨绒 統统 絲丝 絳绛 絶绝 絹绢
綉绣 綏绥 經经 綜综 綢绸 綣绻 綫线 綬绶 維维 綯绹 綰绾 綱纲 綴缀 綸纶 綺绮 綻绽 綽绰 綾绫 綿绵 緇缁 緊紧 緋绯
緑绿 緒绪 緘缄 線线缐 緜绵 緝缉 緞缎 締缔 緡缗 緤绁 編编 緩缓 緬缅 緯纬 緲缈 練练 縁缘 縉缙 縊缢 縋缒 縛缚 縞缟
縟缛 縣县 縦纵 縫缝 縮缩 縱纵 縲缧 縵缦 縷缕 縹缥 總总 績绩 繃绷 繆缪 繊纤 織织 繕缮 繖伞 繚缭 繞绕 繩绳 繪绘
繭茧 繰缲缫 繹绎 繼继 繽缤 纈缬 續续 纎纤 纏缠 纓缨 纖纤 纜缆 罌罂 罰罚 罵骂 罷罢 羃幂 羅罗 羆罴 羈羁 羨羡 義义
習习 翹翘 聖圣 聞闻 聯联 聰聪 聳耸 聶聂 職职 聹聍 聾聋 肅肃 脅胁 脇胁 脛胫 脹胀 腎肾 腦脑 腫肿 腸肠 膃腽 膓肠
膕腘 膚肤 膠胶 膩腻 膾脍 膿脓 臈腊 臉脸 臍脐 臓脏 臘腊 臙胭 臚胪 臟脏 臠脔 臥卧 臨临 興兴 舉举 舖铺 舘馆 艙舱
艢樯 艤舣 艦舰 艪橹 艫舻 艱艰 艷艳 芻刍 苧苎 茲兹 荊荆 莢荚 菫堇 華华 萇苌 萵莴 葦苇 葯药 葷荤 蒔莳 蒭刍 蒼苍
蓮莲 蓴莼 蔦茑 蔭荫 蕁荨 蕎荞 蕕莸 蕘荛 蕩荡 蕪芜 蕭萧 蕷蓣 薀蕰 薈荟 薊蓟 薔蔷 薗园 薩萨 薫薰 薬药 薺荠 藍蓝
藝艺 藥药 藹蔼 藺蔺 蘇苏 蘊蕴 蘚藓 蘢茏 蘭兰 蘯荡 蘿萝 處处 虜虏 虧亏 蛻蜕 蜆蚬 蝕蚀 蝟猬 蝦虾 蝸蜗 螢萤 螻蝼
蟄蛰 蟯蛲 蟶蛏 蟻蚁 蠅蝇 蠑蝾 蠱蛊 衆众 術术 衛卫 衞卫 袞衮 袴绔裤 補补 複复 褌裈 褸褛 褻亵 襍杂 襖袄 襠裆 襤褴
襪袜 襯衬 襲袭 襴襕 覊羁 見见 規规 覓觅 視视 覘觇 覡觋 覦觎 覧览 親亲 覬觊 覯觏 覲觐 覺觉 覽览 覿觌 觀观 觴觞
訂订 訃讣 計计 訊讯 訌讧 討讨 訐讦 訓训 訖讫 託讬 記记 訛讹 訝讶 訟讼 訣诀 訥讷呐 訪访 設设 許许 訴诉 訶诃 診诊
証证 詁诂 詆诋 詐诈 詒诒 詔诏 評评 詛诅 詞词 詢询 詣诣 試试 詩诗 詫诧 詬诟 詭诡 詮诠 詰诘 話话 該该 詳详 詼诙
誄诔 誅诛 認认 誑诳 誕诞 誘诱 誚诮 語语 誠诚 誡诫 誣诬 誤误 誥诰 誦诵 誨诲 説说 誰谁 課课 誹诽 誼谊 調调 諂谄
諄谆 談谈 請请 諍诤 諏诹 諒谅 論论 諛谀 諜谍 諞谝 諡谥 諢诨 諤谔 諦谛 諧谐 諫谏 諭谕 諮谘 諱讳 諳谙 諷讽 諸诸
諺谚 諾诺 謀谋 謁谒 謂谓 謄誊 謎谜 謐谧 謔谑 謖谡 謗谤 謙谦 謚谥 講讲 謝谢 謠谣 謡谣 謨谟 謫谪 謬谬 謳讴 謹谨
謾谩 譁哗 證证 譌讹 譎谲 譏讥 譖谮 識识 譚谭 譜谱 譫谵 譯译 議议 譲让 譴谴 護护 讀读 變变 讎雠 讐雠 讒谗 讓让
讖谶 豈岂 豎竖 豐丰 貝贝 貞贞 負负 財财 貢贡 貧贫 貨货 販贩 貪贪 貫贯 責责 貭质 貯贮 貰贳 貲赀 貳贰 貴贵 貶贬
買买 貸贷 費费 貼贴 貽贻 貿贸 賀贺 賁贲 賂赂 賃赁 賄贿 資资 賈贾 賊贼 賍赃 賑赈 賓宾 賚赉 賛赞 賜赐 賞赏 賠赔
賢贤 賣卖 賤贱 賦赋 質质 賭赌 賺赚 賻赙 購购 賽赛 贄贽 贅赘 贇赟 贈赠 贊赞 贋赝 贍赡 贏赢 贐赆 贓赃 贔赑 贖赎
趙赵 趨趋 蹌跄 蹕跸 蹣蹒 躊踌 躋跻 躍跃 躑踯 躓踬 躡蹑 躪躏 躱躲 車车 軋轧 軌轨 軍军 軒轩 軛轭 軟软 転转 軫轸
軸轴 軻轲 軼轶 軾轼 較较 輅辂 載载 輊轾 輒辄 輔辅 輕轻 輙辄 輛辆 輜辎 輝辉 輟辍 輦辇 輩辈 輪轮 輯辑 輳辏 輸输
輻辐 輾辗 輿舆 轂毂 轄辖 轅辕 轆辘 轉转 轍辙 轎轿 轟轰 轡辔 轢轹 轤轳 辮辫 辯辩 農农 逓递 逕迳 這这 連连 進进
遉侦 運运 過过 達达 違违 遜逊 遞递 遠远 適适 遲迟 遶绕 遷迁 選选 遺遗 遼辽 邁迈 還还 邊边 邏逻 郵邮 郷乡 鄒邹
鄭郑 鄰邻 鄲郸 酖鸩 醸酿 釀酿 釁衅 釋释 釘钉 針针 釣钓 釧钏 釵钗 鈍钝 鈎钩 鈑钣 鈔钞 鈕钮 鈞钧 鈴铃 鈷钴 鈿钿
鉄铁 鉅钜 鉈铊 鉉铉 鉋铇刨 鉗钳 鉚铆 鉛铅 鉞钺 鉢钵 鉤钩 鉦钲 銀银 銃铳 銅铜 銑铣 銓铨 銕铁 銖铢 銘铭 銚铫 銛铦
銜衔 銷销 銹锈 鋏铗 鋒锋 鋤锄 鋩铓 鋪铺 鋭锐 鋳铸 鋸锯 鋼钢 錆锖 錏铔 錐锥 錘锤 錙锱 錚铮 錠锭 錢钱 錦锦 錨锚
錫锡 錮锢 錯错 録录 鍋锅 鍍镀 鍔锷 鍛锻 鍠锽 鍬锹 鍵键 鍼针 鍾钟锺 鎌镰 鎔镕 鎖锁 鎚锤 鎧铠 鎬镐 鎭镇 鎮镇 鎰镒
鏃镞 鏈链 鏐镠 鏑镝 鏗铿 鏘锵 鏝镘 鏡镜 鏤镂 鏥锈 鏨錾 鐃铙 鐐镣 鐓镦 鐔镡 鐘钟 鐙镫 鐫镌 鐵铁 鐶镮 鐸铎 鐺铛
鑄铸 鑑鉴 鑒鉴 鑚钻 鑛矿 鑞镴 鑠铄 鑰钥 鑷镊 鑼锣 鑽钻 鑾銮 鑿凿 長长 門门 閂闩 閃闪 閉闭 開开 閏闰 閑闲 間间
閔闵 閘闸 閙闹 関关 閣阁 閥阀 閨闺 閭闾 閹阉 閻阎 閼阏 閾阈 闃阒 闊阔 闌阑 闍阇 闔阖 闕阙 闖闯 關关 闡阐 闥闼
陝陕 陣阵 陰阴 陳陈 陸陆 険险 陽阳 隊队 階阶 隕陨 際际 隠隐 隣邻 險险 隱隐 隲骘 隴陇 雋隽 雑杂 雖虽 雛雏 雜杂
離离 難难 電电 霧雾 霽霁 靂雳 靄霭 靆叇 靈灵 靉叆 靦腼觍 靨靥 靭韧 鞏巩 韃鞑 韈袜 韋韦 韓韩 韜韬 響响 頁页 頂顶
頃顷 項项 順顺 須须 頌颂 頏颃 預预 頑顽 頒颁 頓顿 頗颇 領领 頡颉 頤颐 頬颊 頭头 頴颕颖 頷颔 頸颈 頻频 頼赖 顆颗
題题 額额 顎颚 顏颜 顕显 顛颠 類类 顧顾 顫颤 顯显 顰颦 顱颅 顳颞 顴颧 風风 颯飒 颶飓 飃飘 飄飘 飆飙飚 飛飞 飢饥
飩饨 飫饫 飭饬 飯饭 飲饮 飴饴 飼饲 飽饱 飾饰 餃饺 餅饼 餉饷 養养 餌饵 餒馁 餓饿 餘馀 餞饯 餠饼 餡馅 館馆 餽馈
餾馏 饅馒 饉馑 饋馈 饌馔 饑饥 饒饶 饗飨 馬马 馭驭 馮冯 馳驰 馴驯 駁驳 駐驻 駑驽 駒驹 駕驾 駘骀 駛驶 駝驼 駟驷
駢骈 駭骇 駮驳 駱骆 駸骎 駿骏 騁骋 騅骓 騎骑 騏骐 騒骚 験验 騙骗 騫骞 騰腾 騷骚 騾骡 驀蓦 驂骖 驃骠 驅驱 驍骁
驕骄 驗验 驚惊 驛驿 驟骤 驢驴 驤骧 驥骥 驪骊 驫骉 髏髅 髪发 髮发 鬚须 鬢鬓 鬧闹 鬩阋 鬮阄 魎魉 魘魇 魚鱼 魯鲁
魴鲂 鮃鲆 鮎鲇 鮑鲍 鮒鲋 鮓鲊 鮪鲔 鮫鲛 鮭鲑 鮮鲜 鯀鲧 鯉鲤 鯊鲨 鯒鲬 鯔鲻 鯖鲭 鯛鲷 鯡鲱 鯢鲵 鯤鲲 鯨鲸 鯰鲶
鰈鲽 鰉鳇 鰌鳅 鰍鳅 鰐鳄 鰒鳆 鰓鳃 鰕虾 鰛鳁 鰥鳏 鰭鳍 鰮鳁 鰲鳌 鰹鲣 鰺鲹 鰻鳗 鰾鳔 鱈鳕 鱒鳟 鱗鳞 鱠鲙 鱧鳢
鱸鲈 鳥鸟 鳧凫 鳩鸠 鳳凤 鳴鸣 鳶鸢 鴆鸩 鴇鸨 鴉鸦 鴒鸰 鴕鸵 鴛鸳 鴟鸱 鴣鸪 鴦鸯 鴨鸭 鴻鸿 鴿鸽 鵐鹀 鵑鹃 鵜鹈
鵝鹅 鵞鹅 鵠鹄 鵡鹉 鵬鹏 鵯鹎 鵲鹊 鶇鸫 鶉鹑 鶚鹗 鶩鹜 鶯莺 鶲鹟 鶴鹤 鶺鹡 鶻鹘 鷁鹢 鷂鹞 鷄鸡 鷓鹧 鷙鸷 鷦鹪
鷯鹩 鷲鹫 鷸鹬 鷹鹰 鷺鹭 鷽鸴 鸚鹦 鸛鹳 鸞鸾 鹵卤 鹽盐 麕麇 麗丽 麹麴 麼么麽 黌黉 黒黑 黴霉 黶黡 黷黩 黽黾 鼇鳌
鼈鳖 齊齐 齋斋 齎赍 齏齑 齒齿 齔龀 齟龃 齠龆 齡龄 齦龈 齪龊 齬龉 齲龋 齶腭 齷龌 龍龙 龕龛 龜龟
"""

# Derived with --derive: JIS X 0208 kanji in GB2312 that modern Chinese needs least (absent from its
# 2013 table of general standard characters, then listed last there); the first choice for the
# sources that must be GB2312 characters.
GB2312_RARE_SOURCES = """
丿 丶 匚 冂 勹 亠 冫 冖 卩 廴 凵 厶 堀 廾 摺 囗 後 彡 夂 宀 屮 嬲 巛 攴 攵 膣 欷 砦 疋 虍 箝 糸 跫
謦 髟 躔 醵 甓 馘 艚 翦 酲 裼 觜 椹 遘 粢 筅 黹 欹 羝 猊 舳 掎 悃 痃 鬯 酎 彖 舁 矧 拶 於 肭 隹 狃
冱 殳 彳 尢 爨 鬣 纛 衢 蠹 麟 攫 鬟 鬻 穰 髑 饕 霾 懿 蠡 禳 麝 曩 醺 孀 纂 黥 躅 曦 矍 霰 醴 蘖 攘
襞 襦 瀛 瀚 羸 鏖 麒
"""

# Derived with --derive: simplified forms outside GB2312 and absent from code page 932; the first
# choice for the drawn units that must be GBK-only.
GBK_SIMPLIFIED_DRAWN = """
亸 俫 刬 刾 勚 厐 唝 唡 啯 啰 啴 垯 垱 塆 婳 媭 峃 嵚 庼 彟 彨 悮 挜 挦 捝 揾 擜 敩 昽 暅 桪 梾 梿
棁 椝 椫 椮 槚 毶 沄 沨 浉 浐 浕 涢 溁 溇 滪 澛 煴 狝 玙 玚 玱 珰 琎 瑸 疭 瘆 眬 硁 硚 硵 祃 祎 秾
窎 筜 筼 箓 篯 纴 纼 绖 绤 绬 缊 缞 翙 翚 臜 荙 荝 萚 蔂 蚃 螀 蟏 袆 袯 觃 訚 詟 讱 讻 诇 诐 诪 谉
谞 豮 贠 赒 赗 赪 跶 轪 辀 辌 辒 酂 酦 钑 钖 钘 铏 铚 铻 锜 锠 锧 锳 镃 镈 镋 镚 镵 闬 闿 阓 阘 阛
霡 韨 颋 颎 颒 颙 颣 飏 飐 飔 飖 飗 饤 饦 饳 饸 饹 饻 饾 馂 馃 馉 馌 馎 驲 骃 骍 骔 骕 骙 骦 鬶 鱽
鱾 鲀 鲃 鲄 鲉 鲌 鲏 鲓 鲖 鲗 鲘 鲝 鲪 鲯 鲾 鲿 鳀 鳂 鳈 鳉 鳑 鳒 鳚 鳛 鳠 鳡 鳣 鳤 鸤 鸧 鸮 鸻 鸼
鹍 鹐 鹒 鹓 鹔 鹖 鹙 鹝 鹠 鹥 鹮 鹯 鹲 鹴 龁 龂
"""


def parse_pairs(block):
    """'ab acd' -> [('a', 'b'), ('a', 'c'), ('a', 'd')]: a word is a source and its candidates."""
    return [(word[0], drawn) for word in block.split() for drawn in word[1:]]


def candidates():
    """Source -> drawn candidates in order of preference (derived ones first, then the extra)."""
    result = {}
    extra = parse_pairs(EXTRA_PAIRS)
    for source, drawn in parse_pairs(CORRESPONDENCES) + extra:
        if not can_be_source(source) or not can_be_drawn(drawn):
            raise SystemExit(f"not a usable pair: {source} {drawn}")
        if (source, drawn) in extra and in_gb2312(source):
            raise SystemExit(f"hand-added source {source} is a GB2312 character")
        result.setdefault(source, [])
        if drawn not in result[source]:
            result[source].append(drawn)
    return result


# --- Deriving the correspondences from Unihan ------------------------------------------------


def read_unihan(path, fields):
    """{field: {char: [chars]}} from one bz2-compressed Unihan file."""
    table = {field: {} for field in fields}
    with bz2.open(path, "rt", encoding="utf-8") as lines:
        for line in lines:
            if line.startswith("#") or not line.strip():
                continue
            cp, field, value = line.rstrip("\n").split("\t")
            if field not in table:
                continue
            if field == "kTGH":
                table[field][chr(int(cp[2:], 16))] = [value]   # "2013:1234"
                continue
            if field in ("kJoyoKanji", "kJinmeiyoKanji"):
                # "2010:U+5FB3": the character is a listed variant of U+5FB3.
                targets = [value.split("U+")[1]] if "U+" in value else []
            else:
                targets = [token.split("<")[0][2:] for token in value.split()]
            table[field].setdefault(chr(int(cp[2:], 16)), []).extend(
                chr(int(t, 16)) for t in targets)
    return table


def derive(unihan_dir):
    directory = pathlib.Path(unihan_dir)
    variants = read_unihan(directory / "Unihan_Variants.txt.bz2",
                           ("kSimplifiedVariant", "kTraditionalVariant", "kZVariant",
                            "kSemanticVariant"))
    listed = read_unihan(directory / "Unihan_OtherMappings.txt.bz2",
                         ("kJoyoKanji", "kJinmeiyoKanji", "kTGH"))
    simplified = variants["kSimplifiedVariant"]
    links = {}
    for field in ("kZVariant", "kSemanticVariant", "kTraditionalVariant"):
        for ch, others in variants[field].items():
            links.setdefault(ch, []).extend(others)
    for field in ("kJoyoKanji", "kJinmeiyoKanji"):
        for ch, others in listed[field].items():
            for other in others:
                links.setdefault(ch, []).append(other)
                links.setdefault(other, []).append(ch)
    rejected = set(parse_pairs(REJECTED))
    # Modern Chinese text needs least the characters that its table of general standard
    # characters (2013) lacks, then those that it lists last.
    standard = {ch: int(number[0].split(":")[1]) for ch, number in listed["kTGH"].items()}
    # A source is remapped wherever it occurs, also in the translation's own text: a GB2312
    # character that modern Chinese uses (the table's first two levels) makes no source.
    common = {ch for ch, number in standard.items() if number <= 6500}

    words = []
    for source in filter(can_be_source, ideographs()):
        if in_gb2312(source) and source in common:
            continue
        found = list(simplified.get(source, []))
        for linked in sorted(set(links.get(source, [])) - {source}):
            found += simplified.get(linked, [])
            if in_gb2312(linked):
                found.append(linked)   # the Chinese form itself, as with 徳 and 德
        found = [d for d in dict.fromkeys(found)
                 if d != source and can_be_drawn(d) and (source, d) not in rejected]
        if found:
            words.append(source + "".join(found))
    used = set("".join(words))
    gb_sources = sorted((ch for ch in ideographs()
                         if can_be_source(ch) and in_gb2312(ch) and ch not in used),
                        key=lambda ch: (ch in standard, -standard.get(ch, 0), gb_order(ch)))
    gb_sources = gb_sources[:2 * SOURCES_IN_GB2312]
    traditional = variants["kTraditionalVariant"]
    gbk_drawn = [ch for ch in ideographs()
                 if can_be_drawn(ch) and gb_class(ch) == "gbk" and sjis_class(ch) is None
                 and ch not in used and set(traditional.get(ch, [])) - {ch}]
    for name, text in (("CORRESPONDENCES", " ".join(words)),
                       ("GB2312_RARE_SOURCES", " ".join(gb_sources)),
                       ("GBK_SIMPLIFIED_DRAWN", " ".join(gbk_drawn))):
        print(f'{name} = """')
        print("\n".join(textwrap.wrap(text, 66)))
        print('"""\n')


# --- Choosing the rows -----------------------------------------------------------------------


def match_correspondences(sources_to_drawn, taken):
    """A largest set of real pairs with distinct sources and drawn units (augmenting paths),
    leaving out the drawn units in taken."""
    source_of = {}

    def assign(source, seen):
        for drawn in sources_to_drawn[source]:
            if drawn in taken or drawn in seen:
                continue
            seen.add(drawn)
            if drawn not in source_of or assign(source_of[drawn], seen):
                source_of[drawn] = source
                return True
        return False

    # First-level kanji first, then second-level, each in code order: a fixed order of search.
    for source in sorted(sources_to_drawn, key=lambda ch: (sjis_class(ch), ch)):
        assign(source, set())
    return [(source, drawn) for drawn, source in source_of.items()]


def gb_order(ch):
    return code(ch, "gbk")


def rank(text):
    """Character -> its place in text."""
    return {ch: i for i, ch in enumerate(text)}


def choose_drawn(used):
    """The drawn units still needed, after `used`, to meet every drawn count."""
    preferred = rank("".join(GBK_SIMPLIFIED_DRAWN.split()))
    pool = {level: [] for level in DRAWN_HANZI}
    for ch in ideographs():
        if can_be_drawn(ch) and ch not in used:
            pool[gb_class(ch)].append(ch)
    for level in pool:
        pool[level].sort(key=lambda ch: (preferred.get(ch, len(preferred)), gb_order(ch)))
    ibm_left = DRAWN_IBM_EXTENSION - sum(sjis_class(ch) == "ibm" for ch in used)
    need = {level: DRAWN_HANZI[level] - sum(gb_class(ch) == level for ch in used)
            for level in DRAWN_HANZI}
    plain = {level: [ch for ch in pool[level] if sjis_class(ch) is None] for level in pool}
    ibm = {level: [ch for ch in pool[level] if sjis_class(ch) == "ibm"] for level in pool}
    # Characters that code page 932 already has (as IBM extension kanji) are taken only as far
    # as the counts require: first where a level has too few others, then from the lower levels.
    ibm_count = {level: max(0, need[level] - len(plain[level])) for level in pool}
    spare = ibm_left - sum(ibm_count.values())
    for level in ("hanzi2", "gbk", "hanzi1"):
        extra = min(spare, len(ibm[level]) - ibm_count[level], need[level] - ibm_count[level])
        ibm_count[level] += extra
        spare -= extra
    if spare or any(n < 0 for n in ibm_count.values()):
        raise SystemExit("drawn counts cannot be met")
    chosen = []
    for level in pool:
        chosen += ibm[level][:ibm_count[level]]
        chosen += plain[level][:need[level] - ibm_count[level]]
    return chosen


def choose_sources(used):
    """The sources still needed, after `used`, to meet every source count."""
    preferred = rank("".join(GB2312_RARE_SOURCES.split()))
    pool = [ch for ch in ideographs() if can_be_source(ch) and ch not in used]
    need = {level: SOURCE_KANJI[level] - sum(sjis_class(ch) == level for ch in used)
            for level in SOURCE_KANJI}
    gb_left = SOURCES_IN_GB2312 - sum(in_gb2312(ch) for ch in used)
    plain = {level: [ch for ch in pool if sjis_class(ch) == level and not in_gb2312(ch)]
             for level in SOURCE_KANJI}
    gb = sorted((ch for ch in pool if in_gb2312(ch)),
                key=lambda ch: (preferred.get(ch, len(preferred)), gb_order(ch)))
    chosen = []
    # GB2312 characters are taken where a level lacks others, then in order of preference.
    for level in SOURCE_KANJI:
        forced = [ch for ch in gb if sjis_class(ch) == level][:max(0, need[level] - len(plain[level]))]
        chosen += forced
        need[level] -= len(forced)
        gb_left -= len(forced)
    for ch in gb:
        if gb_left > 0 and ch not in chosen and need[sjis_class(ch)] > 0:
            chosen.append(ch)
            need[sjis_class(ch)] -= 1
            gb_left -= 1
    if gb_left:
        raise SystemExit("source counts cannot be met")
    for level in SOURCE_KANJI:
        chosen += plain[level][:need[level]]
    return chosen


def build_rows():
    fixed_sources = {source for source, _ in FIXED_ROWS.values()}
    fixed_drawn = {drawn for _, drawn in FIXED_ROWS.values()}
    real = match_correspondences(
        {s: d for s, d in candidates().items() if s not in fixed_sources}, fixed_drawn)
    used_sources = fixed_sources | {s for s, _ in real}
    used_drawn = fixed_drawn | {d for _, d in real}
    carriers = list(zip(choose_sources({s for s in used_sources if is_ideograph(s)}),
                        choose_drawn({d for d in used_drawn if is_ideograph(d)})))
    # The free rows in an order of their own, neither by source nor by drawn unit.
    free = sorted(real + carriers,
                  key=lambda pair: hashlib.sha256("".join(pair).encode("utf-8")).digest())
    rows = []
    for index in range(ROWS):
        rows.append(FIXED_ROWS[index] if index in FIXED_ROWS else free.pop(0))
    if free:
        raise SystemExit(f"{len(free)} rows too many")
    return rows, len(real)


def check_rows(rows):
    """Every property that the table promises; stops with a message at the first failure."""
    def require(condition, message):
        if not condition:
            raise SystemExit("table check failed: " + message)

    require(len(rows) == ROWS, "row count")
    for index, pair in FIXED_ROWS.items():
        require(rows[index] == pair, f"row {index}")
    sources = [s for s, _ in rows]
    drawn = [d for _, d in rows]
    require(len(set(sources)) == ROWS and len(set(drawn)) == ROWS, "distinct units")
    require(not set(sources) & set(drawn), "sources and drawn units overlap")
    for ch in sources + drawn:
        require(0 < ord(ch) < 0x10000 and not 0xD800 <= ord(ch) < 0xE000, f"unit U+{ord(ch):04X}")
    kanji = [s for s in sources if s not in MARKS]
    require(all(is_ideograph(s) for s in kanji), "source outside the ideographs")
    for level, count in SOURCE_KANJI.items():
        require(sum(sjis_class(s) == level for s in kanji) == count, f"{level} sources")
    require(all(sjis_class(mark) == "jis" for mark in MARKS), "marks are JIS X 0208")
    require(sum(in_gb2312(s) for s in kanji) == SOURCES_IN_GB2312, "sources in GB2312")
    for source, mark in MARKS.items():
        require((source, mark) in rows, f"mark U+{ord(source):04X}")
        require(gb_class(mark) == "gb2312" and sjis_class(mark) is None, f"U+{ord(mark):04X}")
    hanzi = [d for d in drawn if d not in MARKS.values()]
    require(all(is_ideograph(d) for d in hanzi), "drawn unit outside the ideographs")
    require(all(sjis_class(d) in (None, "ibm") for d in drawn), "drawn unit in JIS X 0208")
    require(sum(sjis_class(d) == "ibm" for d in drawn) == DRAWN_IBM_EXTENSION, "IBM extension")
    for level, count in DRAWN_HANZI.items():
        require(sum(gb_class(d) == level for d in hanzi) == count, f"{level} drawn units")


# --- Output ----------------------------------------------------------------------------------

HEADER = """\
// Generated by tools/gen_char_table.py from its own lists; change the generator, not this file.
// Besides the rows at fixed places, {real} rows are real correspondences (a Japanese or traditional
// form carrying its simplified Chinese form); the others pair spare JIS X 0208 kanji with the
// remaining characters.
#include "text/char_table.h"

#include <iterator>

#include "runtime/base/init_order.h"

namespace {{

// {{drawn, source}}, then the row's number and its source and drawn character.
constexpr CharPair BuiltInPairs[] = {{
"""

FOOTER = """\
}};

static_assert(std::size(BuiltInPairs) == {rows});

// Copies the built-in rows. Should memory run out, the table stays empty: text is then drawn
// unmapped, and the game goes on loading.
std::vector<CharPair> InitCharPairTable() noexcept {{
    try {{
        return {{std::begin(BuiltInPairs), std::end(BuiltInPairs)}};
    }} catch (...) {{
        return {{}};
    }}
}}

}}  // namespace

VORNIDE_INIT(PlaceCharPairs) std::vector<CharPair> CharPairs = InitCharPairTable();
"""


def render(rows, real):
    lines = [HEADER.format(real=real)]
    for index, (source, drawn) in enumerate(rows):
        lines.append(f"    {{u'\\u{ord(drawn):04X}', u'\\u{ord(source):04X}'}},"
                     f"  // {index}: {source} -> {drawn}\n")
    lines.append(FOOTER.format(rows=len(rows)))
    return "".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="compare with the committed file instead of writing it")
    parser.add_argument("--derive", nargs="?", const="/usr/share/unicode", metavar="DIR",
                        help="print the blocks derived from the Unihan files in DIR")
    args = parser.parse_args()
    if args.derive:
        derive(args.derive)
        return 0
    rows, real = build_rows()
    check_rows(rows)
    text = render(rows, real)
    if args.check:
        committed = OUTPUT.read_text(encoding="utf-8") if OUTPUT.exists() else ""
        if committed != text:
            print(f"{OUTPUT} differs from what tools/gen_char_table.py generates", file=sys.stderr)
            return 1
        return 0
    OUTPUT.write_text(text, encoding="utf-8", newline="\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
