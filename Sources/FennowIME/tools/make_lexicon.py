#!/usr/bin/env python3
"""Builds the input method's lexicon resource "pinyin_lexicon.tsv".

Source: a dictionary in the rows format `word<TAB>syllables<TAB>weight` after a YAML
header that ends with a line "..." (Debian's rime-data-pinyin-simp ships one as
pinyin_simp.dict.yaml).

Output: one line per key, `syllables<TAB>word:weight,word:weight,...`, where the
syllables are separated by single spaces. "lue"/"nue" are respelt "lve"/"nve"; rows
with any syllable outside the syllable table are dropped; each key's entries are
ordered by weight descending, equal weights in source order; keys are sorted.

Usage: make_lexicon.py SOURCE OUTPUT
"""

import os
import sys
import tempfile

# The syllable table of the engine (PinyinSyllableTable.cpp keeps the same list; a unit
# test checks that every key of the generated lexicon is made of these syllables).
VALID_SYLLABLES = frozenset("""
a ai an ang ao ba bai ban bang bao bei ben beng bi bian biao bie bin bing bo bu ca cai can cang cao ce cen ceng
cha chai chan chang chao che chen cheng chi chong chou chu chua chuai chuan chuang chui chun chuo ci cong cou cu
cuan cui cun cuo da dai dan dang dao de dei den deng di dia dian diao die ding diu dong dou du duan dui dun duo e
ei en eng er fa fan fang fei fen feng fiao fo fou fu ga gai gan gang gao ge gei gen geng gong gou gu gua guai guan
guang gui gun guo ha hai han hang hao he hei hen heng hm hng hong hou hu hua huai huan huang hui hun huo ji jia
jian jiang jiao jie jin jing jiong jiu ju juan jue jun ka kai kan kang kao ke kei ken keng kong kou ku kua kuai
kuan kuang kui kun kuo la lai lan lang lao le lei leng li lia lian liang liao lie lin ling liu lo long lou lu luan
lun luo lv lve m ma mai man mang mao me mei men meng mi mian miao mie min ming miu mo mou mu n na nai nan nang nao
ne nei nen neng ng ni nian niang niao nie nin ning niu nong nou nu nuan nuo nv nve o ou pa pai pan pang pao pei
pen peng pi pian piao pie pin ping po pou pu qi qia qian qiang qiao qie qin qing qiong qiu qu quan que qun ran
rang rao re ren reng ri rong rou ru rua ruan rui run ruo sa sai san sang sao se sen seng sha shai shan shang shao
she shei shen sheng shi shou shu shua shuai shuan shuang shui shun shuo si song sou su suan sui sun suo ta tai tan
tang tao te tei teng ti tian tiao tie ting tong tou tu tuan tui tun tuo wa wai wan wang wei wen weng wo wu xi xia
xian xiang xiao xie xin xing xiong xiu xu xuan xue xun ya yan yang yao ye yi yin ying yo yong you yu yuan yue yun
za zai zan zang zao ze zei zen zeng zha zhai zhan zhang zhao zhe zhei zhen zheng zhi zhong zhou zhu zhua zhuai
zhuan zhuang zhui zhun zhuo zi zong zou zu zuan zui zun zuo
""".split())

RESPELL = {"lue": "lve", "nue": "nve"}


def read_rows(path):
    """Yields (word, [syllables], weight) for every data row of the source."""
    with open(path, encoding="utf-8") as source:
        in_body = False
        for raw in source:
            line = raw.rstrip("\r\n")
            if not in_body:
                in_body = line == "..."
                continue
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            if len(cols) < 2:
                continue
            word = cols[0]
            syllables = [RESPELL.get(s, s) for s in cols[1].split()]
            try:
                weight = int(cols[2]) if len(cols) > 2 and cols[2] else 0
            except ValueError:
                continue
            yield word, syllables, weight


def build(rows):
    keys = {}
    order = 0
    for word, syllables, weight in rows:
        if not word or not syllables or any(s not in VALID_SYLLABLES for s in syllables):
            continue
        # The resource separates items by "," and lines by line breaks.
        if "," in word or "\t" in word or any(c in word for c in "\n\r\v\f\x85\u2028\u2029"):
            continue
        keys.setdefault(" ".join(syllables), []).append((-weight, order, word))
        order += 1
    lines = []
    for key in sorted(keys):
        entries = sorted(keys[key])
        lines.append(key + "\t" + ",".join(f"{word}:{-neg}" for neg, _, word in entries) + "\n")
    return lines


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    source, output = argv[1], argv[2]
    lines = build(read_rows(source))
    if not lines:
        sys.stderr.write(f"make_lexicon: no usable rows in {source}\n")
        return 1
    folder = os.path.dirname(os.path.abspath(output))
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".pinyin_lexicon.")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as out:
            out.writelines(lines)
        os.chmod(tmp, 0o644)
        os.replace(tmp, output)
    except BaseException:
        os.unlink(tmp)
        raise
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
